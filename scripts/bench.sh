#!/usr/bin/env bash
# Builds a release corvanectl with the benchmarks and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
# The other JSON readers the JSON benchmark measures against; only the benchmarks use them.
bench_packages=(rapidjson-dev libsimdjson-dev)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANECTL_TESTS=OFF -DCORVANECTL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanectl bench_startup bench_text bench_recipes bench_json bench_agent_rss bench_peer \
  bench_peer_scale bench_browser bench_fleet bench_hello >&2
"$build/bench/bench_startup" "$@"
"$build/bench/bench_text" "$@"
"$build/bench/bench_recipes" "$@"
"$build/bench/bench_json" "$@"
"$build/bench/bench_agent_rss" "$@"
"$build/bench/bench_peer" "$@"
"$build/bench/bench_peer_scale" "$@"
"$build/bench/bench_browser" "$@"
"$build/bench/bench_fleet" "$@"
bash "$root/bench/idle_wakeups.sh" "$build/corvanectl" 60
# Start-up instructions (callgrind), unless a filter names other benchmarks only.
filter=""
for a in "$@"; do
  case "$a" in --benchmark_filter=*) filter="${a#*=}" ;; esac
done
if [ -z "$filter" ] || [[ "StartupInstructions" =~ $filter ]]; then
  bash "$root/bench/startup_instructions.sh" "$build/corvanectl" "$build/bench/bench_hello"
fi
