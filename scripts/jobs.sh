#!/usr/bin/env bash
# Prints how many compile jobs this machine can run side by side: one per core, but no more
# than the available memory holds at 2 GiB a job (the heaviest sanitizer compile stays below
# that). CORVANECTL_JOBS overrides the count.
set -euo pipefail
if [ -n "${CORVANECTL_JOBS:-}" ]; then
  echo "$CORVANECTL_JOBS"
  exit 0
fi
# The cores this process may run on (taskset, a container's CPU set), not all the machine has.
cores="$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)"
per_job_kib=$((2 * 1024 * 1024))
avail_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
if [ -z "$avail_kib" ]; then
  # No /proc (macOS): the physical memory instead.
  avail_kib=$(($(sysctl -n hw.memsize 2>/dev/null || echo $((per_job_kib * 1024))) / 1024))
fi
jobs=$((avail_kib / per_job_kib))
[ "$jobs" -le "$cores" ] || jobs="$cores"
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
