#!/usr/bin/env bash
# Builds a release corvanectl with the benchmarks and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --bench >&2
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANECTL_TESTS=OFF -DCORVANECTL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanectl bench_startup bench_text bench_recipes bench_json bench_agent_rss bench_peer \
  bench_peer_scale bench_browser bench_fleet bench_hello bench_mdns_bare >&2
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
bash "$root/bench/idle_wakeups.sh" "$build/corvanectl" 60 0
bash "$root/bench/idle_wakeups.sh" "$build/corvanectl" 60 1000
bash "$root/bench/pages_rss.sh" "$build/corvanectl" 1000 50
bash "$root/bench/mdns_flood.sh" "$build/corvanectl" "$build/bench/bench_mdns_bare" chain 2000 20
bash "$root/bench/mdns_flood.sh" "$build/corvanectl" "$build/bench/bench_mdns_bare" query 5000 20
for source in own neighbour offlink offlink-qu; do
  bash "$root/bench/mdns_unicast_flood.sh" "$build/corvanectl" "$build/bench/bench_mdns_bare" "$source" 1 1000 10
done
bash "$root/bench/mdns_unicast_flood.sh" "$build/corvanectl" "$build/bench/bench_mdns_bare" offlink 3 1000 10
bash "$root/bench/link_watch.sh" "$build/corvanectl" flap 5
bash "$root/bench/link_watch.sh" "$build/corvanectl" forge 200000
# Start-up instructions (callgrind), unless a filter names other benchmarks only.
filter=""
for a in "$@"; do
  case "$a" in --benchmark_filter=*) filter="${a#*=}" ;; esac
done
if [ -z "$filter" ] || [[ "StartupInstructions" =~ $filter ]]; then
  bash "$root/bench/startup_instructions.sh" "$build/corvanectl" "$build/bench/bench_hello"
fi
