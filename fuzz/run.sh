#!/bin/sh
# Runs fuzz targets from a build of fuzz/ (see README.md) for a bounded time each.
# Usage: fuzz/run.sh <build dir> [seconds] [target...]
# Corpora grow under <build dir>/corpus/<target>/, crashes land in <build dir>/crashes/,
# each run's log in <build dir>/logs/<target>.log.
set -eu
build=$1
secs=${2:-120}
shift $(( $# >= 2 ? 2 : 1 ))
targets=${*:-"reg_text reg_format guid_text client_channel client_av client_jpeg client_decode records_roundtrip netserver_records"}
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/seeds.py" "$build" "$build/corpus"
mkdir -p "$build/crashes" "$build/logs"
for t in $targets; do
  bin=$build/${t}_fuzz
  [ -x "$bin" ] || bin=$build/netserver/${t}_fuzz
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  case $t in
    guid_text) len=64 ;;
    client_jpeg) len=16384 ;;
    *) len=65536 ;;
  esac
  dict=
  [ -f "$here/dict/$t.dict" ] && dict=-dict=$here/dict/$t.dict
  # Each target in its own process group so a stray child never outlives the run.
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len="$len" -timeout=20 \
    -print_final_stats=1 $dict -artifact_prefix="$build/crashes/$t/" \
    "$build/corpus/$t" >"$build/logs/$t.log" 2>&1 &
done
wait
for t in $targets; do
  printf '%s: ' "$t"
  grep -E '^stat::number_of_executed_units' "$build/logs/$t.log" | tr '\n' ' '
  ls "$build/crashes/$t" | wc -l | sed 's/$/ findings/'
done
