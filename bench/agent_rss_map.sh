#!/usr/bin/env bash
# Where the idle agent's resident memory lies: starts `corvanectl agent run` as the
# AgentIdleRss benchmark does (own config dir, free loopback ports, a fake docker on PATH),
# lets it settle, and prints the resident kB of each mapped file and of the anonymous
# memory, biggest first, with each mapping's permissions and resident/mapped kB.
# usage: bench/agent_rss_map.sh [path/to/corvanectl] [extra agent run options]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
shift || true
dir="$(mktemp -d /tmp/corvanectl-rss-map-XXXXXX)"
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
env -i CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$dir/bin:/bin" \
  "$exe" agent run --port "$(free_port)" --peer-port "$(free_port)" --log-file "$dir/agent.log" "$@" &
pid=$!
for _ in $(seq 1000); do grep -q "peer channel on " "$dir/agent.log" 2>/dev/null && break; sleep 0.01; done
grep -q "peer channel on " "$dir/agent.log" || { echo "the agent did not finish starting:" >&2; cat "$dir/agent.log" >&2; exit 1; }
sleep 2
grep -E '^(VmRSS|RssAnon|RssFile)' "/proc/$pid/status"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6; sub(".*/", "", name); perm = $2; next }
  /^Size:/ { size = $2 }
  /^Rss:/ { if ($2 > 0) { total[name] += $2; detail[name] = detail[name] " " perm ":" $2 "/" size } }
  END { for (n in total) printf "%7d %-28s%s\n", total[n], n, detail[n] }
' "/proc/$pid/smaps" | sort -rn
