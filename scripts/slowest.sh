#!/usr/bin/env bash
# Prints the slowest compile jobs of a build directory's last build, from ninja's log, and
# their sum: a source or header that makes a compile slow shows the day it lands.
# Usage: scripts/slowest.sh BUILD_DIR [COUNT]   (COUNT defaults to 10)
set -euo pipefail
build="$1"
count="${2:-10}"
log="$build/.ninja_log"
[ -f "$log" ] || { echo "no $log: nothing was built there with ninja" >&2; exit 1; }
# Ninja appends a line per job run; the last line of an output is its latest build.
awk -v count="$count" '
  !/^#/ && ($4 ~ /\.o$/ || $4 ~ /\.gch$/) { ms[$4] = $2 - $1 }
  END {
    n = 0
    for (o in ms) { total += ms[o]; n++ }
    printf "compile jobs: %d, %.1f s in all; the %d slowest:\n", n, total / 1000, count
    fflush()
    for (o in ms) printf "%9.1f s  %s\n", ms[o] / 1000, o | "sort -rn | head -n " count
  }' "$log"
