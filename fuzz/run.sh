#!/usr/bin/env bash
# Runs fuzz targets from a build of fuzz/ (see README.md) for a bounded time each, at most
# $MMR_FUZZ_JOBS (default: the number of cores) at a time. Exits non-zero when any target
# crashes, hangs, leaks or runs out of memory.
# Usage: fuzz/run.sh <build dir> [seconds] [target...]
# Corpora grow under <build dir>/corpus/<target>/, crashes land in <build dir>/crashes/,
# each run's log in <build dir>/logs/<target>.log.
set -euo pipefail
all="reg_text reg_format registry_readers guid_text client_channel client_av client_jpeg
  client_decode records_roundtrip netserver_records srcfilter_url"

# One target: run_one <build dir> <seconds> <target>
if [ "${1:-}" = --one ]; then
  build=$2 secs=$3 t=$4
  here=$(cd "$(dirname "$0")" && pwd)
  bin=$build/${t}_fuzz
  [ -x "$bin" ] || bin=$build/netserver/${t}_fuzz
  case $t in
    guid_text) len=64 ;;
    client_jpeg) len=16384 ;;
    *) len=65536 ;;
  esac
  dict=()
  [ -f "$here/dict/$t.dict" ] && dict=(-dict="$here/dict/$t.dict")
  rm -rf "$build/crashes/$t" && mkdir -p "$build/crashes/$t" "$build/corpus/$t"
  # Standard output is the code's own (the server prints there); libFuzzer reports on stderr.
  rc=0
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len="$len" -timeout=20 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$build/crashes/$t/" \
    "$build/corpus/$t" >/dev/null 2>"$build/logs/$t.log" || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
  exit 0
fi

build=$(cd "$1" && pwd)
secs=${2:-120}
shift $(($# >= 2 ? 2 : 1))
targets=${*:-$all}
jobs=${MMR_FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/seeds.py" "$build" "$build/corpus"
mkdir -p "$build/crashes" "$build/logs"
rm -f "$build"/logs/*.rc
printf '%s\n' $targets | xargs -P "$jobs" -I{} "$0" --one "$build" "$secs" {}

failed=0
for t in $targets; do
  log=$build/logs/$t.log
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo missing)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1 || true)
  cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  findings=$(find "$build/crashes/$t" -type f 2>/dev/null | wc -l)
  printf '%-18s %9s executions, coverage %6s, %s findings, exit %s\n' "$t" "${execs:-?}" \
    "${cov:-?}" "$findings" "$rc"
  if [ "$rc" != 0 ] || [ "$findings" != 0 ]; then
    failed=1
    echo "---- $t: last lines of $log"
    { grep -v '^#' "$log" || true; } | tail -25
    find "$build/crashes/$t" -type f | sed 's/^/finding: /'
  fi
done
exit $failed
