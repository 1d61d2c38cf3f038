#!/usr/bin/env bash
# Builds a release corvanectl and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANECTL_TESTS=OFF >/dev/null
cmake --build "$build" --target corvanectl >&2
exec "$build/corvanectl" "$@"
