#!/usr/bin/env bash
# The agent's share of one core while hosts on the network hold its peer port with silent
# connections reopened as they are closed (bench/peer_flood.py): 8 addresses, which fit the
# cap of unproved connections, and 10, which overflow it. Refusals should cost a close.
# usage: bench/peer_flood_cpu.sh [path/to/corvanectl] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
seconds="${2:-10}"
dir="$(mktemp -d /tmp/corvanectl-peer-flood-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/bin"
printf '#!/bin/sh\n[ "$1" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n' >"$dir/bin/docker"
chmod 700 "$dir/bin/docker"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
peer="$(free_port)"
# A sanitizer build is measured with the ASAN_OPTIONS given (no quarantine, for the resident size).
env -i ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$dir/bin:/bin" \
  "$exe" agent run --port "$(free_port)" --peer-port "$peer" --no-discovery --log-file "$dir/agent.log" &
pid=$!
for _ in $(seq 1000); do grep -q "peer channel on " "$dir/agent.log" 2>/dev/null && break; sleep 0.01; done
grep -q "peer channel on " "$dir/agent.log" || { echo "the agent did not finish starting:" >&2; cat "$dir/agent.log" >&2; exit 1; }
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
for addresses in 8 10; do
  before=$(ticks)
  flood=$(/usr/bin/python3 "$root/bench/peer_flood.py" "$peer" "$addresses" 8 "$seconds")
  after=$(ticks)
  echo "$addresses addresses: $flood; agent at $(( (after - before) * 100 / hz / seconds )) % of a core"
  sleep 11  # the silent connections left run out their handshake bound
done
