#!/usr/bin/env bash
# A hostile multicast DNS flood (bench/mdns_flood.py) against a running agent's discovery,
# beside a bare loop that only receives the same packets and drops them (bench_mdns_bare, a
# process of its own): the share of one core each spends over the flood, and their ratio.
# Goal: the agent at most 2x the bare loop. Runs in a network namespace of its own (root),
# over a veth pair with room for jumbo packets: the flood leaves one end and reaches the
# agent and the loop on the other.
# Usage: mdns_flood.sh <corvanectl> <bench_mdns_bare> [chain|steps|query] [packets/s] [seconds]
set -euo pipefail
exe="$(realpath "$1")"
bare="$(realpath "$2")"
kind="${3:-chain}"
rate="${4:-5000}"
window="${5:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${MDNS_FLOOD_INSIDE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "mdns_flood: needs root for a network namespace of its own; skipped" >&2
    exit 0
  fi
  MDNS_FLOOD_INSIDE=1 exec unshare -n bash "$here/mdns_flood.sh" "$exe" "$bare" "$kind" "$rate" "$window"
fi

scratch="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
ip link set lo up
ip link add fa type veth peer name fb
ip link set fa mtu 9100
ip link set fb mtu 9100
ip addr add 10.77.0.1/24 dev fa
ip addr add 10.77.0.2/24 dev fb
ip link set fa up
ip link set fb up

mkdir -p "$scratch/bin" "$scratch/home"
printf '#!/bin/sh\necho "NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048"\n' >"$scratch/bin/nvidia-smi"
printf '#!/bin/sh\necho 27.0.0\n' >"$scratch/bin/docker"
chmod +x "$scratch/bin/nvidia-smi" "$scratch/bin/docker"
HOME="$scratch/home" PATH="$scratch/bin:$PATH" "$exe" agent run --port 18080 --peer-port 18081 \
  >"$scratch/agent.log" 2>&1 &
agent=$!
pids+=("$agent")
"$bare" fa &
loop=$!
pids+=("$loop")
sleep 5  # start-up, the first queries and samples
if ! kill -0 "$agent" 2>/dev/null; then
  echo "mdns_flood: the agent did not start:" >&2
  cat "$scratch/agent.log" >&2
  exit 1
fi

ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
/usr/bin/python3 "$here/mdns_flood.py" "$kind" 10.77.0.1 "$rate" "$((window + 2))" &
flood=$!
pids+=("$flood")
sleep 1  # the flood at its rate
a0=$(ticks "$agent") b0=$(ticks "$loop")
sleep "$window"
a1=$(ticks "$agent") b1=$(ticks "$loop")
wait "$flood"
hz=$(getconf CLK_TCK)
awk -v kind="$kind" -v rate="$rate" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v w="$window" -v hz="$hz" 'BEGIN {
  ratio = b > 0 ? sprintf("%.2f", a / b) : "n/a"
  printf "MdnsFlood/%s/%d_per_s  agent %.1f %% of one core  bare loop %.1f %%  ratio %s  (%d s)\n",
    kind, rate, 100 * a / hz / w, 100 * b / hz / w, ratio, w }'
