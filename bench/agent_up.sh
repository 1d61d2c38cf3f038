# Sourced by the measuring scripts: starts `corvanectl agent run` ($exe) with its own config dir,
# free loopback ports ($port, $peer), no discovery and a fake docker on PATH, waits until its
# peer channel is on, and stops it (ctrl-c) and removes its files on exit. $pid is the agent;
# `rss` prints its resident kB. A script that declares the array `agent_options` runs the agent
# with those options in place of --no-discovery, and one that defines the function
# `before_start` has it called with the config dir before the agent starts. A sanitizer build
# is run with the ASAN_OPTIONS given (no quarantine, for the resident size).
dir="$(mktemp -d /tmp/corvanectl-bench-XXXXXX)"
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
port="$(free_port)"
peer="$(free_port)"
declare -p agent_options >/dev/null 2>&1 || agent_options=(--no-discovery)
if declare -F before_start >/dev/null; then mkdir -p "$dir/config" && before_start "$dir/config"; fi
env -i ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$dir/bin:/bin" \
  "$exe" agent run --port "$port" --peer-port "$peer" --log-file "$dir/agent.log" ${agent_options[@]+"${agent_options[@]}"} &
pid=$!
for _ in $(seq 1000); do grep -q "peer channel on " "$dir/agent.log" 2>/dev/null && break; sleep 0.01; done
grep -q "peer channel on " "$dir/agent.log" || { echo "the agent did not finish starting:" >&2; cat "$dir/agent.log" >&2; exit 1; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
