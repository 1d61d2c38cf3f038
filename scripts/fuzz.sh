#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build/fuzz and runs each target (the JSON reader, the mDNS packet decoder) for 60 seconds
# (CORVANECTL_FUZZ_SECONDS).
# New inputs go to build/fuzz/corpus; the seeds in fuzz/corpus are only read.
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
cmake --build "$build" -j "$jobs" --target fuzz_json_reader fuzz_dns_message

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# fuzz TARGET CORPUS MAX_LEN: runs one target for the budget over its own and the seed corpus.
fuzz() {
  local target="$1" name="$2" max_len="$3"
  local corpus="$build/corpus/$name" log="$build/fuzz-$name.log"
  mkdir -p "$corpus"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$name" 2>"$log" || {
    status=$?
    tail -n 60 "$log" >&2
    echo "fuzz: the $name fuzz target failed (log: $log)" >&2
    exit "$status"
  }
  grep -E '^(Done|stat::number_of_executed_units)' "$log" >&2 || true
}
fuzz fuzz_json_reader json_reader 8192
fuzz fuzz_dns_message dns_message 9001
