# A private RDP stack on loopback, sourced by scripts/rdp-play and the RDP tests: xrdp and
# xrdp-sesman with their own configuration and logs, the session user mmr-rdp, and xfreerdp
# under Xvfb with our channel add-in mounted into FreeRDP's add-in folder in a private mount
# namespace (nothing under /usr changes). Everything started here is ended by its pid.
#
#   rdp_stack_packages              installs what is missing
#   rdp_stack_start DIR             lock, user, configuration, sesman and xrdp (sets RDP_PORT)
#   rdp_client_start ADDIN_DIR ARGS [XFREERDP_OPTION]...
#                               xfreerdp with /vc:MMRVDX,ARGS (sets RDP_CLIENT_PID, RDP_XVFB_DISPLAY)
#   rdp_client_stop                 ends the client (the session stays for a reconnect)
#   rdp_stack_stop                  ends everything started here; also run on EXIT
# Needs root: sesman logs users in, and the overlay mount needs a mount namespace.

RDP_USER=${RDP_USER:-mmr-rdp}
RDP_PASS=${RDP_PASS:-mmr-rdp-Pw1}
RDP_LOCK=${RDP_LOCK:-/run/lock/mmr-rdp-stack.lock}
RDP_ADDIN_FOLDER=/usr/lib/x86_64-linux-gnu/freerdp2
RDP_PIDS=()

rdp_log() { echo "rdp-stack: $*" >&2; }

rdp_stack_packages() {
  local pkgs=(xrdp xorgxrdp freerdp2-x11 freerdp2-dev libwinpr2-dev xvfb xauth util-linux
              imagemagick x11-apps libsdl2-dev libxcb1-dev python3) missing=() p
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    rdp_log "installing ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

rdp_free_port() {
  python3 - <<'PY' 2>/dev/null || echo 33891
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

# Starts a process in a session of its own and keeps its pid in RDP_LAST_PID (its process
# group is its pid).
rdp_spawn() {
  local log=$1; shift
  # The lock's descriptor stays with this script: a process that outlived us must not hold
  # the stack's lock.
  setsid "$@" >>"$log" 2>&1 </dev/null {RDP_LOCK_FD}>&- &
  RDP_LAST_PID=$!
  RDP_PIDS+=("$RDP_LAST_PID")
  disown "$RDP_LAST_PID" 2>/dev/null || true  # no job notices when it is ended
}

rdp_stack_start() {
  RDP_DIR=$1
  if [ "$(id -u)" -ne 0 ]; then
    rdp_log "needs root (sesman logs the test user in; the add-in is mounted in a private namespace)"
    return 77
  fi
  mkdir -p "$RDP_DIR" "$(dirname "$RDP_LOCK")"
  # sesman's port 3350 is fixed machine-wide: one such stack at a time.
  exec {RDP_LOCK_FD}>"$RDP_LOCK"
  if ! flock -w 600 "$RDP_LOCK_FD"; then
    rdp_log "another RDP stack holds $RDP_LOCK"; return 1
  fi
  if ss -ltn 2>/dev/null | grep -q '127.0.0.1:3350 \|\*:3350 \|0.0.0.0:3350 '; then
    rdp_log "port 3350 is taken by a sesman this script did not start"; return 1
  fi
  trap rdp_stack_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ! id "$RDP_USER" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$RDP_USER"
  fi
  echo "$RDP_USER:$RDP_PASS" | chpasswd
  RDP_HOME=$(getent passwd "$RDP_USER" | cut -d: -f6)
  RDP_PORT=$(rdp_free_port)
  local c=$RDP_DIR/etc
  mkdir -p "$c" "$RDP_DIR/log" /run/xrdp/sockdir
  chmod 1777 /run/xrdp/sockdir
  sed -e "s|^port=3389|port=tcp://127.0.0.1:$RDP_PORT|" \
      -e "s|^autorun=.*|autorun=Xorg|" \
      -e "s|^LogFile=.*|LogFile=$RDP_DIR/log/xrdp.log|" \
      -e "s|^EnableSyslog=.*|EnableSyslog=false|" \
      -e "s|^\[Channels\]|[Channels]\nMMRVDX=true|" \
      /etc/xrdp/xrdp.ini >"$c/xrdp.ini"
  sed -e "s|^LogFile=.*|LogFile=$RDP_DIR/log/sesman.log|" \
      -e "s|^EnableSyslog=.*|EnableSyslog=false|" \
      -e "s|^#EnableFuseMount=.*|EnableFuseMount=false|" \
      -e "s|^KillDisconnected=.*|KillDisconnected=false|" \
      /etc/xrdp/sesman.ini >"$c/sesman.ini"
  # xrdp finds sesman's port in /etc/xrdp/sesman.ini; ours keeps 3350 so the two agree.
  rdp_spawn "$RDP_DIR/log/sesman.out" xrdp-sesman -n -c "$c/sesman.ini"
  rdp_spawn "$RDP_DIR/log/xrdp.out" xrdp -n -c "$c/xrdp.ini"
  local i
  for i in $(seq 100); do
    if ss -ltn | grep -q "127.0.0.1:$RDP_PORT " && ss -ltn | grep -q ":3350 "; then
      rdp_log "xrdp on 127.0.0.1:$RDP_PORT, logs in $RDP_DIR/log"; return 0
    fi
    sleep 0.1
  done
  rdp_log "xrdp or sesman did not start (see $RDP_DIR/log)"; return 1
}

# Writes the session user's start script: it records the session's environment, runs
# SESSION_CMD (the bridge) and keeps the session alive without drawing anything.
rdp_session_script() {
  local cmd=$1
  cat >"$RDP_HOME/startwm.sh" <<SH
#!/bin/sh
# Written by rdp-stack.sh: the session's start script.
mkdir -p "\$HOME/.mmr-rdp"
# The session's own processes, so that the stack can end them by pid: this script (it
# becomes the sleep) and its parent, sesman's session process, with its children.
echo "\$\$ \$PPID" >"\$HOME/.mmr-rdp/session.pids"
env | grep -E '^(DISPLAY|XRDP_SESSION|XRDP_SOCKET_PATH)=' >"\$HOME/.mmr-rdp/session.env.tmp"
mv "\$HOME/.mmr-rdp/session.env.tmp" "\$HOME/.mmr-rdp/session.env"
$cmd >>"\$HOME/.mmr-rdp/session.log" 2>&1 &
exec sleep infinity
SH
  chmod 755 "$RDP_HOME/startwm.sh"
  chown "$RDP_USER:" "$RDP_HOME/startwm.sh"
  rm -f "$RDP_HOME/.mmr-rdp/session.env"
}

# xfreerdp under Xvfb in a private mount namespace where ADDIN_DIR's libMMRVDX-client.so
# lies in FreeRDP's add-in folder.
rdp_client_start() {
  local addin_dir=$1 vcargs=$2
  shift 2
  local more=${*:-}  # more of xfreerdp's options, e.g. /window-position:120x80
  local lower=$RDP_DIR/addin-lower
  mkdir -p "$lower/freerdp2"
  cp -f "$addin_dir/libMMRVDX-client.so" "$lower/freerdp2/"
  rm -f "$RDP_DIR/client.display"
  cat >"$RDP_DIR/client.sh" <<SH
#!/bin/bash
set -e
mount --make-rprivate / 2>/dev/null || true
mount -t overlay overlay -o lowerdir=$lower:/usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu
# A free display number (a client killed earlier may have left its lock behind).
exec 3>"$RDP_DIR/client.display.tmp"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp &
xvfb=\$!
exec 3>&-
trap 'kill \$xvfb 2>/dev/null' EXIT
for i in \$(seq 200); do [ -s "$RDP_DIR/client.display.tmp" ] && break; sleep 0.05; done
n=\$(cat "$RDP_DIR/client.display.tmp")
mv "$RDP_DIR/client.display.tmp" "$RDP_DIR/client.display"
# The add-in's presentation: its window on this display, its sound written to a file at the
# real rate by SDL's disk driver (no sound card needed).
DISPLAY=:\$n SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk} SDL_DISKAUDIOFILE=$RDP_DIR/log/client-audio.raw \\
  xfreerdp /v:127.0.0.1:$RDP_PORT /u:$RDP_USER /p:$RDP_PASS /cert:ignore \
  /size:800x600 +auto-reconnect $more /vc:MMRVDX${vcargs:+,$vcargs} &
rdp=\$!
trap 'kill \$rdp 2>/dev/null; wait \$rdp 2>/dev/null; kill \$xvfb 2>/dev/null' EXIT TERM INT
wait \$rdp
SH
  chmod 755 "$RDP_DIR/client.sh"
  rdp_spawn "$RDP_DIR/log/client.out" unshare -m "$RDP_DIR/client.sh"
  RDP_CLIENT_PID=$RDP_LAST_PID
  local i
  for i in $(seq 200); do [ -s "$RDP_DIR/client.display" ] && break; sleep 0.05; done
  RDP_XVFB_DISPLAY=:$(cat "$RDP_DIR/client.display" 2>/dev/null || echo 0)
}

rdp_client_stop() {
  if [ -n "${RDP_CLIENT_PID:-}" ]; then
    kill -TERM -- "-$RDP_CLIENT_PID" 2>/dev/null || true
    local i
    for i in $(seq 50); do kill -0 "$RDP_CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$RDP_CLIENT_PID" 2>/dev/null || true
    RDP_CLIENT_PID=""
  fi
}

# Kills the client abruptly, as a thin client that loses power.
rdp_client_kill() {
  [ -n "${RDP_CLIENT_PID:-}" ] && kill -KILL -- "-$RDP_CLIENT_PID" 2>/dev/null || true
  RDP_CLIENT_PID=""
}

# Waits until the session's start script has written the session's environment.
rdp_session_wait() {
  local i
  for i in $(seq "${1:-300}"); do
    [ -s "$RDP_HOME/.mmr-rdp/session.env" ] && return 0
    sleep 0.1
  done
  return 1
}

# Runs a command as the session user inside the session (its DISPLAY and chansrv socket).
rdp_in_session() {
  local envs=()
  mapfile -t envs <"$RDP_HOME/.mmr-rdp/session.env"
  runuser -u "$RDP_USER" -- env HOME="$RDP_HOME" "${envs[@]}" "$@" {RDP_LOCK_FD}>&-
}

rdp_stack_stop() {
  rdp_client_stop
  local p
  # The session's processes belong to the test user's session, which sesman started.
  if [ -n "${RDP_HOME:-}" ] && [ -f "$RDP_HOME/.mmr-rdp/session.pids" ]; then
    local pids
    read -r -a pids <"$RDP_HOME/.mmr-rdp/session.pids"
    local kids
    kids=$(pgrep -P "${pids[1]}" 2>/dev/null | tr '\n' ' ')
    # shellcheck disable=SC2086
    kill -TERM "${pids[@]}" $kids 2>/dev/null || true
    rm -f "$RDP_HOME/.mmr-rdp/session.pids" "$RDP_HOME/.mmr-rdp/session.env"
  fi
  for p in "${RDP_PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for p in "${RDP_PIDS[@]}"; do
    local i
    for i in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$p" 2>/dev/null || true
  done
  RDP_PIDS=()
  if [ -n "${RDP_LOCK_FD:-}" ]; then exec {RDP_LOCK_FD}>&-; RDP_LOCK_FD=""; fi
}
