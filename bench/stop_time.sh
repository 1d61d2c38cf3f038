#!/usr/bin/env bash
# How long `agent run` takes from ctrl-c to its exit while a probe hangs, and what it leaves
# running. Each run starts a real agent with its own config dir, free loopback ports, no
# discovery, a fake docker and a fake nvidia-smi that answers the start-up's two calls and then
# never answers (with TRAP=1 it also ignores SIGTERM, as a process stuck on a driver may); once
# that probe hangs, SIGINT, and the time until the agent has exited. Given two executables the
# runs alternate between them, so that the machine's load falls on both alike.
#   bash bench/stop_time.sh EXE [OTHER_EXE] [RUNS]
set -euo pipefail
exes=("$1")
runs=10
if [ $# -ge 2 ] && [ -x "$2" ]; then exes+=("$2"); runs="${3:-10}"; else runs="${2:-10}"; fi
mark="stop-time-$$"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The processes still running with this script's mark in their environment.
marked() { grep -lsz "^AGENT_BENCH_MARK=$mark\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }

one_run() {
  local exe="$1" dir port peer pid start end left
  dir="$(mktemp -d /tmp/corvanectl-stop-XXXXXX)"
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\n[ "$1" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n' >"$dir/bin/docker"
  cat >"$dir/bin/nvidia-smi" <<EOF
#!/bin/sh
n=\$(( \$(cat '$dir/calls' 2>/dev/null || echo 0) + 1 )); echo \$n > '$dir/calls'
if [ \$n -ge 3 ]; then ${TRAP:+trap '' TERM;} touch '$dir/holding'; sleep 600; fi
echo 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'
EOF
  chmod 700 "$dir/bin/docker" "$dir/bin/nvidia-smi"
  port="$(free_port)"
  peer="$(free_port)"
  env -i ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} AGENT_BENCH_MARK="$mark" CORVANECTL_CONFIG_DIR="$dir/config" \
    HOME="$dir/home" PATH="$dir/bin:/bin" "$exe" agent run --port "$port" --peer-port "$peer" --no-discovery \
    --log-file "$dir/agent.log" &
  pid=$!
  for _ in $(seq 2000); do [ -e "$dir/holding" ] && grep -q "peer channel on " "$dir/agent.log" 2>/dev/null && break; sleep 0.01; done
  # The interrupt handler is installed once the browser server serves.
  for _ in $(seq 500); do
    (( 0x$(awk '/^SigCgt/ { print $2 }' "/proc/$pid/status") & 2 )) && break
    sleep 0.01
  done
  start=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || true
  end=$(date +%s%N)
  sleep 0.2
  left="$(marked | wc -l)"
  for p in $(marked); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$dir"
  echo "$(( (end - start) / 1000000 )) $left"
}

declare -A times lefts
for ((i = 0; i < runs; i++)); do
  for exe in "${exes[@]}"; do
    read -r ms left < <(one_run "$exe")
    times[$exe]+="$ms "
    lefts[$exe]+="$left "
  done
done
for exe in "${exes[@]}"; do
  median="$(tr ' ' '\n' <<<"${times[$exe]}" | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
  echo "$exe: stop ms ${times[$exe]}(median $median); processes left ${lefts[$exe]}"
done
