#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --tests
build="${CORVANECTL_TEST_BUILD:-$root/build/test}"
# As many jobs as the cores and the memory allow (CORVANECTL_JOBS sets another count).
jobs="$(bash "$root/scripts/jobs.sh")"
# Line tables only (-g1): sanitizer reports need nothing more (file, line and inlined frames
# come out the same as with full debug information), and the types and variables full
# information describes cost a sixth of the compile time and memory of the heaviest units.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCORVANECTL_SANITIZE=ON -DCORVANECTL_TESTS=ON
# The fuzz targets' clang build is a tree of its own. It starts now, beside this build, and
# takes only the time the cores would otherwise spend idle (the last links, the tests that wait
# on their deadlines): an idle-class process gives way to any other at once. What it has not
# built when the tests end, the fuzz run below builds at full speed. It gets the memory this
# build leaves, and does not start when none is left.
early=""
finish_early() {
  [ -n "$early" ] || return 0
  kill -TERM -- "-$early" 2>/dev/null || true
  wait "$early" 2>/dev/null || true
  # Its ninja stops its compilers before it leaves; the next build in that tree waits for it.
  for _ in $(seq 100); do
    kill -0 -- "-$early" 2>/dev/null || break
    sleep 0.1
  done
  early=""
}
trap finish_early EXIT
early_jobs="$(bash "$root/scripts/jobs.sh" --beside "$jobs")"
if [ -x "$root/scripts/fuzz.sh" ] && [ "$early_jobs" -gt 0 ]; then
  idle=(nice -n 19)
  ! command -v chrt >/dev/null || idle=(chrt --idle 0)
  # A process group of its own, to be stopped as one, but not a session of its own: the
  # scheduler gives each session an equal share before any priority counts.
  set -m
  CORVANECTL_JOBS="$early_jobs" "${idle[@]}" bash "$root/scripts/fuzz.sh" --build-only \
    >"$build/fuzz-early.log" 2>&1 &
  early=$!
  set +m
fi
cmake --build "$build" -j "$jobs"
bash "$root/scripts/slowest.sh" "$build" 10
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The end-to-end tests start real agents with deadlines of their own: at most four at once.
test_jobs="$jobs"
[ "$test_jobs" -le 4 ] || test_jobs=4
ctest --test-dir "$build" -j "$test_jobs" --output-on-failure
# A short, fixed fuzz budget per target here; longer runs are for scripts/fuzz.sh by hand.
finish_early
if [ -x "$root/scripts/fuzz.sh" ]; then
  CORVANECTL_FUZZ_SECONDS="${CORVANECTL_FUZZ_SECONDS:-20}" bash "$root/scripts/fuzz.sh"
fi
