#!/usr/bin/env bash
# Source-based coverage of a corpus: runs every input once through the coverage build of a
# target and prints llvm-cov's per-function report (regions, lines, branches) for the given
# source files.
# Usage: fuzz/coverage.sh <coverage build> <corpus dir> <target> <source file...>
# The coverage build: cmake -S fuzz -B build/fuzz-cov -DCMAKE_CXX_COMPILER=clang++ \
#   -DCMAKE_C_COMPILER=clang -DMMR_FUZZ_COVERAGE=ON && cmake --build build/fuzz-cov
set -euo pipefail
build=$1 corpus=$2 t=$3
shift 3
bin=$build/${t}_fuzz
[ -x "$bin" ] || bin=$build/netserver/${t}_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LLVM_PROFILE_FILE="$work/run.profraw" "$bin" -runs=0 "$corpus" >/dev/null 2>&1
llvm-profdata merge -o "$work/run.profdata" "$work/run.profraw"
llvm-cov report -show-functions -instr-profile="$work/run.profdata" "$bin" "$@"
