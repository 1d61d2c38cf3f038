#!/usr/bin/env bash
# The agent's share of one core while hosts on the network hold its peer port with silent
# connections reopened as they are closed (bench/peer_flood.py): 8 addresses, which fit the
# cap of unproved connections, and 10, which overflow it. Refusals should cost a close.
# usage: bench/peer_flood_cpu.sh [path/to/corvanectl] [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
seconds="${2:-10}"
. "$root/bench/agent_up.sh"
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
for addresses in 8 10; do
  before=$(ticks)
  flood=$(/usr/bin/python3 "$root/bench/peer_flood.py" "$peer" "$addresses" 8 "$seconds")
  after=$(ticks)
  echo "$addresses addresses: $flood; agent at $(( (after - before) * 100 / hz / seconds )) % of a core"
  sleep 11  # the silent connections left run out their handshake bound
done
