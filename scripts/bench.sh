#!/usr/bin/env bash
# Builds a release corvanectl with the benchmarks and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANECTL_TESTS=OFF -DCORVANECTL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanectl bench_startup bench_text bench_recipes bench_json bench_agent_rss >&2
"$build/bench/bench_startup" "$@"
"$build/bench/bench_text" "$@"
"$build/bench/bench_recipes" "$@"
"$build/bench/bench_json" "$@"
"$build/bench/bench_agent_rss" "$@"
