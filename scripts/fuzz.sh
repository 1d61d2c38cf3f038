#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in
# build/fuzz and runs each for CORVANECTL_FUZZ_SECONDS seconds (60 by default): the JSON
# reader on the browser, control and node messages, the peer frame and bench message readers,
# the mDNS packet decoder, and the browser session's decode and dispatch.
# New inputs go to build/fuzz/corpus/<target>, an input that fails to build/fuzz; the seeds in
# fuzz/corpus are only read.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANECTL_FUZZ_BUILD:-$root/build/fuzz}"
seconds="${CORVANECTL_FUZZ_SECONDS:-60}"
targets=(json_reader peer_frame bench_msg dns_message browser_session)

cxx="$(command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ is not installed; skipping the fuzz run" >&2
  exit 0
fi

# The session target compiles the agent library with clang: as many jobs as the build has.
jobs="$(bash "$root/scripts/jobs.sh")"
# Line tables only: a crash report needs the file, the line and the inlined frames, nothing more.
flags="-O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCORVANECTL_TESTS=OFF -DCORVANECTL_BENCH=OFF -DCORVANECTL_FUZZ=ON >/dev/null
# A compiler warning fails the run, and so CI, as in scripts/test.sh: read from the build's
# output (ccache replays it), so that clang's warnings are heeded as GCC's are.
log="$build/build.log"
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" 2>&1 | tee "$log"
if grep -q 'warning:' "$log"; then
  echo "fuzz: the build printed compiler warnings (in $log); mend what each points at, or silence a compiler's false alarm for that code alone, saying why" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Each target runs on one core for its whole budget: as many side by side as the build had jobs.
fuzz_one() {
  local target="$1" corpus="$build/corpus/$1"
  mkdir -p "$corpus"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=9001 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$root/fuzz/corpus/$target" 2>"$build/fuzz_$target.log"
}
report() {
  local target="$1" status="$2" log="$build/fuzz_$1.log"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz: the $target fuzz target failed (log: $log)" >&2
    exit "$status"
  fi
  echo "fuzz: $target" >&2
  grep -E '^(Done|stat::number_of_executed_units)' "$log" >&2 || true
}
pending=("${targets[@]}")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
while [ "${#pending[@]}" -gt 0 ]; do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz_one "$target" &
    pids+=("$!")
  done
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${batch[$i]}" "$status"
  done
done
