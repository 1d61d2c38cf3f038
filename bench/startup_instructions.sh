#!/usr/bin/env bash
# Instructions executed by `corvanectl --version` and `corvanectl list` (the built-in
# recipes) with an empty config dir, counted by callgrind, beside the floor: a C++ "hello"
# linked the same way. Counts do not depend on the machine's load, so they show what a
# change to start-up costs where a timing would drown it.
# usage: bench/startup_instructions.sh [path/to/corvanectl] [path/to/bench_hello]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
hello="${2:-$root/build/bench/bench/bench_hello}"
if ! dpkg-query -W -f='${Status}' valgrind 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
dir="$(mktemp -d /tmp/corvanectl-instructions-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/config" "$dir/home"

# The instructions one run executes, the program's output discarded.
count() {
  env -i CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH=/usr/bin:/bin \
    valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" "$@" 2>"$dir/log" >/dev/null ||
    { cat "$dir/log" >&2; exit 1; }
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$dir/log"
}
mega() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }

floor="$(count "$hello")"
version="$(count "$exe" --version)"
list="$(count "$exe" list)"
printf '%-32s %12s %12s %10s\n' "startup instructions" "counted" "over floor" "goal"
printf '%-32s %12s %12s %10s\n' "c++ hello (the floor)" "$(mega "$floor")" "" ""
printf '%-32s %12s %12s %10s\n' "corvanectl --version" "$(mega "$version")" "$(mega $((version - floor)))" "2.50 M"
printf '%-32s %12s %12s %10s\n' "corvanectl list" "$(mega "$list")" "$(mega $((list - floor)))" "8.00 M"
