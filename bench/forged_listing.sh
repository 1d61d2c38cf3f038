#!/usr/bin/env bash
# How long a genuine newcomer takes to appear on an agent's page after, or during, a forged
# burst of made-up agents (tests/data/discovery/forge_beacons.py) from one host holding one
# or many addresses. The newcomer announces itself from an address of its own once the burst
# has been sent (or once the flood is under way), three times a second apart as an agent does
# at start, and the page asks for the node list every 0.2 s until it is there. Goal: listed
# within 10 s. Runs in a network namespace of its own (root).
# Usage: forged_listing.sh <corvanectl> [addresses] [burst|flood] [instances]
set -euo pipefail
exe="$(realpath "$1")"
addresses="${2:-1}"
kind="${3:-burst}"
instances="${4:-600}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
client="$root/tests/data/browser/ws_client.py"
. "$root/bench/own_netns.sh"

forger_ips=(10.77.2.1)
sources=()
for i in $(seq 1 "$addresses"); do
  forger_ips+=("10.77.1.$i")
  sources+=(--source "10.77.1.$i")
done
. "$root/bench/forger_link.sh"
agent_options=()  # discovery on
. "$root/bench/agent_up.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; cleanup; forger_cleanup' EXIT
sleep 3  # the first queries
token="$(tr -d '\r\n' <"$dir/config/browser.token")"

if [ "$kind" = flood ]; then
  # Run directly, not through `forge`, so that its pid is the forger's own and the exit ends it.
  ip netns exec "$ns" /usr/bin/python3 "$forger" "${sources[@]}" --count "$instances" --rate 1000 --seconds 40 \
    >/dev/null &
  pids+=("$!")
  sleep 3
else
  # Each made-up instance announced twice (two rounds in half a second), as an agent repeats
  # its announcement at start.
  forge "${sources[@]}" --count "$instances" --rate "$((instances * 4))" --seconds 0.49 >/dev/null
fi
newcomer="$(/usr/bin/python3 -c 'import os; print(os.urandom(32).hex())')"
start=$(date +%s.%N)
(for _ in 1 2 3; do
  forge --source 10.77.2.1 --own --id "$newcomer" >/dev/null
  sleep 1
done) &
pids+=("$!")
since() { awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
listed=""
while [ -z "$listed" ] && awk -v s="$(since)" 'BEGIN { exit !(s < 30) }'; do
  # Timed when the reply names it, not when the client has closed: a close handshake the agent
  # is slow to answer is not the listing's time.
  /usr/bin/python3 "$client" "ws://127.0.0.1:$port/ws" "https://app.corvanectl.dev" "token:$token" recv hello \
    reply 'send:{"type":"list_nodes","id":1}' reply 2>/dev/null | { grep -q "$newcomer" && since >"$dir/listed"; } || true
  if [ -s "$dir/listed" ]; then listed="$(cat "$dir/listed")"; else sleep 0.2; fi
done
echo "ForgedListing/${kind}/${instances}_instances/${addresses}_addresses  newcomer listed after ${listed:-more than 30} s"
