#!/usr/bin/env bash
# An idle agent without discovery, as `top` would see it: wake-ups a second (context
# switches of the whole process, threads that start or end in the window included, counted
# by `perf stat`) and the share of one core, over a window after it settled.
# Goal: at most 2 wake-ups a second and 0.1 % of one core over 60 s. Given a job count, the
# agent also hosts benchmark jobs with that many finished jobs kept on disk: with 1,000 the
# idle figures must be no more than with none (the runner keeps its index in memory).
# Usage: idle_wakeups.sh <corvanectl> [seconds] [finished jobs]
set -euo pipefail
exe="$1"
window="${2:-60}"
jobs="${3:-}"
scratch="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/home"
printf '#!/bin/sh\nsleep 0.05\necho "NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048"\n' >"$scratch/bin/nvidia-smi"
printf '#!/bin/sh\nsleep 0.05\necho 27.0.0\n' >"$scratch/bin/docker"
chmod +x "$scratch/bin/nvidia-smi" "$scratch/bin/docker"
if [ -n "$jobs" ]; then
  mkdir -p "$scratch/config" "$scratch/repo/.git" "$scratch/engine-home" "$scratch/cache/jobs"
  printf 'corvane_repo: %s\ncorvane_home: %s\nhardware: gb10\ncache_dir: %s\nretain_jobs: 100000\n' \
    "$scratch/repo" "$scratch/engine-home" "$scratch/cache" >"$scratch/config/bench.yaml"
  now=$(date +%s)
  for i in $(seq 1 "$jobs"); do
    id=$(printf 'jb-%d-%08x' "$now" "$i")
    mkdir -p "$scratch/cache/jobs/$id/artifacts"
    cat >"$scratch/cache/jobs/$id/job.json" <<JOB
{"id":"$id","key":"k$i","sender":"0000000000000000000000000000000000000000000000000000000000000000",
 "spec":{"sha":"0123456789abcdef0123456789abcdef01234567","gate":"g.small_1","params":{},"checkpoint":null,"max_run_s":3600},
 "note":null,"state":"done","created_at_s":$now,"updated_at_s":$now,"child_pid":null,"child_start_ticks":null,
 "binary_sha256":null,"records_before":{},"seq_high":0,
 "outcome":{"outcome":"completed","exit_code":0,"verdict":{"kind":"pass","text":"ok"},"record":null,"signature":null}}
JOB
  done
  export CORVANECTL_CONFIG_DIR="$scratch/config"
fi
port=$((20000 + RANDOM % 20000))
HOME="$scratch/home" PATH="$scratch/bin:$PATH" "$exe" agent run --no-discovery --port "$port" --peer-port $((port + 1)) \
  >"$scratch/agent.log" 2>&1 &
pid=$!
sleep 5  # start-up and its first sample
if [ -n "$jobs" ] && ! grep -q '^bench: enabled' "$scratch/agent.log"; then
  echo "idle_wakeups: the bench host did not start:" >&2; cat "$scratch/agent.log" >&2; exit 1
fi

# The process's own CPU ticks: /proc counts the threads that ended with it.
ticks() { awk '{print $14 + $15}' /proc/"$pid"/stat; }

t0=$(ticks)
# Counted for the process and every thread it starts; a child process it starts would count
# too (an idle agent starts none).
s=$(perf stat -e context-switches -x, -p "$pid" -- sleep "$window" 2>&1 >/dev/null | awk -F, '/context-switches/ {print $1}')
t1=$(ticks)
# A task that never ran in the window is not counted at all.
[ "$s" = "<not counted>" ] && s=0
case "$s" in
  '' | *[!0-9]*) echo "idle_wakeups: perf stat counted nothing ($s)" >&2; exit 1 ;;
esac
hz=$(getconf CLK_TCK)
label=""
[ -n "$jobs" ] && label="/finished_jobs:$jobs"
awk -v label="$label" -v s="$s" -v t="$((t1 - t0))" -v w="$window" -v hz="$hz" 'BEGIN {
  printf "IdleAgentNoDiscovery%s  wakeups/s %.2f  cpu %.3f %% of one core  (%d s)\n", label, s / w, 100 * t / hz / w, w }'
