#!/usr/bin/env bash
# Instructions executed by `corvanectl --version`, `--help`, `list` and `search` (the built-in
# recipes) with an empty config dir, then by `list` and `search` with a registry of 10, 100
# and 1,000 recipes configured, counted by callgrind, beside the floor: a C++ "hello"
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
config="$dir/config"
count() {
  env -i CORVANECTL_CONFIG_DIR="$config" HOME="$dir/home" PATH=/usr/bin:/bin \
    valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" "$@" 2>"$dir/log" >/dev/null ||
    { cat "$dir/log" >&2; exit 1; }
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$dir/log"
}
mega() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }

# A config dir whose one registry holds $1 recipes (a checkout on disk is all listing reads).
registry_of() {
  local n="$1" where="$dir/reg$1"
  mkdir -p "$where/config" "$where/cache/team/recipes"
  for ((i = 0; i < n; i++)); do
    printf 'model: org/model-%d\ncontainer: img:1\nruntime: corvane\ndescription: recipe number %d\n' "$i" "$i" \
      >"$where/cache/team/recipes/r$i.yaml"
  done
  printf 'registries:\n- name: team\n  url: u\n  subpath: recipes\n  path: %s\n' "$where/cache/team" \
    >"$where/config/registries.yaml"
  echo "$where/config"
}

row() { printf '%-36s %12s %12s %10s\n' "$1" "$(mega "$2")" "$(mega $(($2 - floor)))" "$3"; }

floor="$(count "$hello")"
printf '%-36s %12s %12s %10s\n' "startup instructions" "counted" "over floor" "goal"
printf '%-36s %12s %12s %10s\n' "c++ hello (the floor)" "$(mega "$floor")" "" ""
row "corvanectl --version" "$(count "$exe" --version)" "2.50 M"
row "corvanectl --help" "$(count "$exe" --help)" "2.50 M"
row "corvanectl list" "$(count "$exe" list)" "8.00 M"
row "corvanectl search qwen" "$(count "$exe" search qwen)" "2.50 M"
row "corvanectl search zzznomatch" "$(count "$exe" search zzznomatch)" "2.50 M"
for n in 10 100 1000; do
  config="$(registry_of "$n")"
  row "corvanectl list ($n registry recipes)" "$(count "$exe" list)" ""
  row "corvanectl search qwen ($n registry)" "$(count "$exe" search qwen)" ""
done
