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
# The product's code at -Og: a quarter less compile time than -O1, and the tests run as fast.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCORVANECTL_SANITIZE=ON -DCORVANECTL_TESTS=ON
# A compiler warning fails the run, and so CI, which builds a fresh clone: read from the build's
# output (ccache replays it), not made an error by -Werror, which would keep these objects
# apart in ccache from those of every build configured without it. A user's release build
# (scripts/run.sh) does not fail on one: another compiler warns of other things.
log="$build/build.log"
cmake --build "$build" -j "$jobs" 2>&1 | tee "$log"
if grep -q 'warning:' "$log"; then
  echo "test: the build printed compiler warnings (in $log); mend what each points at, or silence a compiler's false alarm for that code alone, saying why" >&2
  exit 1
fi
bash "$root/scripts/slowest.sh" "$build" 10
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The end-to-end tests start real agents with deadlines of their own: at most four at once,
# and no more than the cores, each holding an "agents" slot (tests/schedule.cmake marks them
# and starts them first). They spend much of their time waiting on those agents, so other
# tests run beside them: as many at once as the cores, and at least two beside the agents'.
agent_slots="$jobs"
[ "$agent_slots" -le 4 ] || agent_slots=4
# ctest reads the file from within the build directory: named by its full path.
slots="$(cd "$build" && pwd)/test-slots.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"agents": [{"id": "0", "slots": %d}]}]}\n' \
  "$agent_slots" >"$slots"
test_jobs="$jobs"
[ "$test_jobs" -ge $((agent_slots + 2)) ] || test_jobs=$((agent_slots + 2))
ctest --test-dir "$build" -j "$test_jobs" --resource-spec-file "$slots" --output-on-failure
# The tests of a suite run as one ctest entry, which passes when one of them was skipped.
skipped="$(grep -h '^\[  SKIPPED \] [A-Za-z]' "$build/Testing/Temporary/LastTest.log" | sed 's/ ([0-9]* ms)$//' | sort -u || true)"
if [ -n "$skipped" ]; then
  printf 'test: skipped (each says why in %s):\n%s\n' "$build/Testing/Temporary/LastTest.log" "$skipped"
fi
# A short, fixed fuzz budget per target here; longer runs are for scripts/fuzz.sh by hand.
if [ -x "$root/scripts/fuzz.sh" ]; then
  CORVANECTL_FUZZ_SECONDS="${CORVANECTL_FUZZ_SECONDS:-20}" bash "$root/scripts/fuzz.sh"
fi
