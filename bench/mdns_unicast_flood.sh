#!/usr/bin/env bash
# Queries asking for answers at their source (bench/mdns_unicast_flood.py), sent to the mDNS
# group at agents on one switched link, their source written by hand: the answers the agents
# send, where to, and their bytes beside the flood's; and the first agent's share of one core
# beside a bare loop that only receives the same packets (bench_mdns_bare, in its namespace).
# Sources:
#   own        the flooding machine's own address, asking for a unicast answer (mDNS port)
#   neighbour  another machine of the link, asking for a unicast answer (mDNS port)
#   offlink    198.51.100.7, beyond the agents' default route, as an ordinary resolver would
#   offlink-qu 198.51.100.7, asking for a unicast answer (mDNS port)
# Goal at 1,000 queries/s: at most 5 answers/s to the own or a neighbour's address, none off
# the link, with one agent or three; the agents' bytes at most the flood's; the first agent at
# most 2x the bare loop. Needs root: the link is a bridge in a network namespace, each machine
# a namespace of its own (removed at the end).
# Usage: mdns_unicast_flood.sh <corvanectl> <bench_mdns_bare> <own|neighbour|offlink|offlink-qu> [agents]
#                              [packets/s] [seconds]
set -euo pipefail
exe="$(realpath "$1")"
bare="$(realpath "$2")"
kind="$3"
agents="${4:-1}"
rate="${5:-1000}"
window="${6:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "$kind" in
  own) source=10.78.0.20 port=5353 ask=qu ;;
  neighbour) source=10.78.0.30 port=5353 ask=qu ;;
  offlink) source=198.51.100.7 port=40000 ask=legacy ;;
  offlink-qu) source=198.51.100.7 port=5353 ask=qu ;;
  *) echo "mdns_unicast_flood: no source $kind; own, neighbour, offlink or offlink-qu" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ]; then
  echo "mdns_unicast_flood: needs root for network namespaces; skipped" >&2
  exit 0
fi

tag="cvuf$$"
hub="$tag-hub" flooder="$tag-flood" neighbour="$tag-nb"
scratch="$(mktemp -d)"
pids=()
spaces=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for n in "${spaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# One machine of the link: namespace `$1`, address `$2`, port `$3` on the switch.
machine() {
  ip netns add "$1"
  spaces+=("$1")
  ip -n "$1" link set lo up
  ip link add va netns "$1" type veth peer name "$3" netns "$hub"
  ip -n "$1" addr add "$2/24" dev va
  ip -n "$1" link set va up
  ip -n "$1" route add default via 10.78.0.1
  ip -n "$hub" link set "$3" master br0 up
}
ip netns add "$hub"
spaces+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
# The link's router: what is sent off the link leaves through it (and goes no further here).
ip -n "$hub" addr add 10.78.0.1/24 dev br0
machine "$flooder" 10.78.0.20 pf
machine "$neighbour" 10.78.0.30 pn
ports=()
for i in $(seq 1 "$agents"); do
  machine "$tag-a$i" "10.78.0.1$i" "pa$i"
  ports+=("pa$i")
done

mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048"\n' >"$scratch/bin/nvidia-smi"
printf '#!/bin/sh\necho 27.0.0\n' >"$scratch/bin/docker"
chmod +x "$scratch/bin/nvidia-smi" "$scratch/bin/docker"
for i in $(seq 1 "$agents"); do
  mkdir -p "$scratch/home$i"
  ip netns exec "$tag-a$i" env HOME="$scratch/home$i" PATH="$scratch/bin:$PATH" \
    "$exe" agent run --port 18080 --peer-port 18081 >"$scratch/agent$i.log" 2>&1 &
  pids+=("$!")
  if [ "$i" = 1 ]; then agent=$!; fi
done
ip netns exec "$tag-a1" "$bare" va &
loop=$!
pids+=("$loop")
sleep 5  # start-up, announcements, the first queries
if ! kill -0 "$agent" 2>/dev/null; then
  echo "mdns_unicast_flood: the agent did not start:" >&2
  cat "$scratch/agent1.log" >&2
  exit 1
fi

ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
ip netns exec "$hub" /usr/bin/python3 "$here/mdns_unicast_flood.py" count "$((window + 1))" "${ports[@]}" \
  >"$scratch/count" &
counter=$!
pids+=("$counter")
sleep 0.5
a0=$(ticks "$agent") b0=$(ticks "$loop")
ip netns exec "$flooder" /usr/bin/python3 "$here/mdns_unicast_flood.py" forge "$source" "$port" "$ask" va \
  "$rate" "$window" >"$scratch/flood"
a1=$(ticks "$agent") b1=$(ticks "$loop")
wait "$counter"
hz=$(getconf CLK_TCK)
read -r _ sent size <"$scratch/flood"
read -r _ unicast unicast_bytes _ multicast _ bytes _ targets <"$scratch/count"
awk -v kind="$kind" -v n="$agents" -v rate="$rate" -v w="$window" -v hz="$hz" -v a="$((a1 - a0))" \
  -v b="$((b1 - b0))" -v sent="$sent" -v size="$size" -v u="$unicast" -v m="$multicast" -v bytes="$bytes" \
  -v targets="$targets" 'BEGIN {
  ratio = b > 0 ? sprintf("%.2f", a / b) : "n/a"
  printf "MdnsUnicastFlood/%s/%d_agents/%d_per_s  unicast answers %.1f/s (to %s)  multicast answers %.1f/s  " \
    "bytes sent/received %.3f  agent %.1f %% of one core  bare loop %.1f %%  ratio %s  (%d s)\n",
    kind, n, rate, u / w, targets, m / w, bytes / (sent * size), 100 * a / hz / w, 100 * b / hz / w, ratio, w }'
