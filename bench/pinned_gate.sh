#!/usr/bin/env bash
# Whether strangers holding the peer port keep out a pinned peer: one host on the link holds
# silent connections to the agent's peer port from many addresses of its own (bench/
# peer_flood.py, each reopened as soon as the agent closes it), while a paired machine on the
# same link calls from the address where it last proved itself (`bench status`: a pinned TLS
# connection and one request, answered even where it is refused) 20 times, half a second
# apart. Goal: the pinned peer served 20/20, each within 1 s. With `moved`, the paired machine
# calls from an address where it never proved itself (it moved since the agent last reached it
# elsewhere): the strangers' lane is all it has, held by the flood. Runs in a network namespace
# of its own (root).
# Usage: pinned_gate.sh <corvanectl> [addresses] [connections per address] [tries] [proven|moved]
set -euo pipefail
exe="$(realpath "$1")"
addresses="${2:-64}"
per="${3:-1}"
tries="${4:-20}"
where="${5:-proven}"
last=10.77.0.2
[ "$where" = moved ] && last=10.77.200.1
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
client="$root/tests/data/browser/ws_client.py"
. "$root/bench/own_netns.sh"

# The paired machine first, so that it is the address its calls leave from.
forger_ips=(10.77.0.2)
for i in $(seq 1 "$addresses"); do forger_ips+=("10.77.$((3 + i / 250)).$((1 + i % 250))"); done
. "$root/bench/forger_link.sh"
. "$root/bench/agent_up.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; cleanup; forger_cleanup' EXIT

# The paired machine: `peer add` with a code minted on the agent's page.
token="$(tr -d '\r\n' <"$dir/config/browser.token")"
code="$(/usr/bin/python3 "$client" "ws://127.0.0.1:$port/ws" "https://app.corvanectl.dev" "token:$token" recv hello \
  reply 'send:{"type":"mint_join_code","id":1,"allow_control":false}' reply | sed -n 's/.*"code":"\([0-9]*\)".*/\1/p')"
mkdir -p "$dir/beta"
beta=(ip netns exec "$ns" env -i CORVANECTL_CONFIG_DIR="$dir/beta" HOME="$dir/beta-home" PATH="$dir/bin:/bin" "$exe")
echo y | "${beta[@]}" peer add "10.77.0.1:$peer" --code "$code" >/dev/null
# Where the agent last reached it, as its dialler would have written it.
/usr/bin/python3 "$root/bench/pin_last_address.py" "$dir/config/peers.json" "$last"

ip netns exec "$ns" /usr/bin/python3 "$root/bench/peer_flood.py" "$peer" "$addresses" "$per" 3600 10.77.0.1 \
  "${forger_ips[@]:1}" >/dev/null &
pids+=("$!")
sleep 3  # every slot taken
served=0 slowest=0 first=none
for i in $(seq 1 "$tries"); do
  t0=$(date +%s%N)
  if out="$(timeout 5 "${beta[@]}" bench status "10.77.0.1:$peer" --json 2>&1)" \
    || grep -q '"node_id":' <<<"$out"; then  # answered, if only that it runs no benchmarks
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    [ "$ms" -le 1000 ] && served=$((served + 1))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    # Once served, it has proved itself at its address: the first try is the one that tells
    # whether a moved peer gets in at all.
    [ "$i" = 1 ] && first="${ms} ms"
  elif [ -n "${PINNED_GATE_VERBOSE:-}" ]; then
    echo "try $i: $out" >&2
  fi
  sleep 0.5
done
echo "PinnedGate/${addresses}_addresses/${per}_each/${where}  pinned peer served ${served}/${tries} within 1 s  (slowest served ${slowest} ms, first try ${first})"
