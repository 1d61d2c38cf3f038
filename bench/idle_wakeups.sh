#!/usr/bin/env bash
# An idle agent without discovery, as `top` would see it: wake-ups a second (context
# switches of all its threads) and the share of one core, over a window after it settled.
# Goal: at most 2 wake-ups a second and 0.1 % of one core over 60 s.
# Usage: idle_wakeups.sh <corvanectl> [seconds]
set -euo pipefail
exe="$1"
window="${2:-60}"
scratch="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/home"
printf '#!/bin/sh\nsleep 0.05\necho "NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048"\n' >"$scratch/bin/nvidia-smi"
printf '#!/bin/sh\nsleep 0.05\necho 27.0.0\n' >"$scratch/bin/docker"
chmod +x "$scratch/bin/nvidia-smi" "$scratch/bin/docker"
port=$((20000 + RANDOM % 20000))
HOME="$scratch/home" PATH="$scratch/bin:$PATH" "$exe" agent run --no-discovery --port "$port" --peer-port $((port + 1)) \
  >"$scratch/agent.log" 2>&1 &
pid=$!
sleep 5  # start-up and its first sample

switches() {
  local total=0 n
  for f in /proc/"$pid"/task/*/status; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
ticks() { awk '{print $14 + $15}' /proc/"$pid"/stat; }

s0=$(switches) t0=$(ticks)
sleep "$window"
s1=$(switches) t1=$(ticks)
hz=$(getconf CLK_TCK)
awk -v s="$((s1 - s0))" -v t="$((t1 - t0))" -v w="$window" -v hz="$hz" 'BEGIN {
  printf "IdleAgentNoDiscovery  wakeups/s %.2f  cpu %.3f %% of one core  (%d s)\n", s / w, 100 * t / hz / w, w }'
