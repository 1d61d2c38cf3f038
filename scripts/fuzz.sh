#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build/fuzz and runs each for 60 seconds (CORVANECTL_FUZZ_SECONDS, per target). New
# inputs go to build/fuzz/corpus/<target>; the seeds in fuzz/corpus/<target> are only read.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANECTL_FUZZ_BUILD:-$root/build/fuzz}"
seconds="${CORVANECTL_FUZZ_SECONDS:-60}"

cxx="$(command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ is not installed; skipping the fuzz run" >&2
  exit 0
fi

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCORVANECTL_TESTS=OFF -DCORVANECTL_BENCH=OFF -DCORVANECTL_FUZZ=ON >/dev/null
targets="json_reader bench_msg"
cmake --build "$build" -j "$jobs" $(for t in $targets; do printf -- '--target fuzz_%s ' "$t"; done)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in $targets; do
  corpus="$build/corpus/$t"
  log="$build/fuzz_$t.log"
  mkdir -p "$corpus"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$t" 2>"$log" || {
    status=$?
    tail -n 60 "$log" >&2
    echo "fuzz: the fuzz target $t failed (log: $log)" >&2
    exit "$status"
  }
  grep -E '^(Done|stat::number_of_executed_units)' "$log" >&2 || true
done
