# Shared by link-compare and graph-compare: mmr-client started per run in a private
# directory, its log read back. Source it after setting $client and $tmp; every client started
# is stopped by stop_clients.
pids=()
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Starts mmr-client (extra options in "$@") and waits until it listens; its pid in $client_pid.
start_client() {
  local name=$1
  shift
  mkdir -m 700 "$tmp/$name"
  "$client" --channel-dir "$tmp/$name" --log "$tmp/$name.jsonl" --once "$@" \
    >"$tmp/$name.out" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  for _ in $(seq 100); do
    grep -q '"event":"listening"' "$tmp/$name.jsonl" 2>/dev/null && break
    sleep 0.05
  done
}
# The loopback TCP endpoint a client started with --channel-tcp 127.0.0.1:0 logged.
tcp_endpoint() {
  sed -n 's/.*"endpoint":"tcp:\([0-9.:]*\)".*/\1/p' "$tmp/$1.jsonl" | head -n1
}
wait_client() {  # pid name
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
    sleep 0.05
  done
  echo "mmr-client ($2) did not end" >&2
  kill "$1"
  return 1
}
stop_clients() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
