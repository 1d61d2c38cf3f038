#!/usr/bin/env bash
# Pages that are refused and then break the WebSocket protocol while the agent closes
# (tests/data/browser/bad_close.py: invalid UTF-8, a reserved opcode, a message over 64 KiB),
# against a real `agent run`: the resident size after the first thousand pages, and 10 s after
# all of them. Goal: the second within 1 MB of the first (a closed page keeps nothing).
# usage: bench/bad_close_rss.sh [path/to/corvanectl] [pages, a multiple of 50]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
pages="${2:-8000}"
dir="$(mktemp -d /tmp/corvanectl-bad-close-XXXXXX)"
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
# A sanitizer build is measured with the ASAN_OPTIONS given (no quarantine, for the resident size).
env -i ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$dir/bin:/bin" \
  "$exe" agent run --port "$port" --peer-port "$(free_port)" --no-discovery --log-file "$dir/agent.log" &
pid=$!
for _ in $(seq 1000); do grep -q "peer channel on " "$dir/agent.log" 2>/dev/null && break; sleep 0.01; done
grep -q "peer channel on " "$dir/agent.log" || { echo "the agent did not finish starting:" >&2; cat "$dir/agent.log" >&2; exit 1; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
# N pages, 50 at a time; prints how many the agent ended.
page() {
  seq 50 | xargs -P 50 -I{} /usr/bin/python3 "$root/tests/data/browser/bad_close.py" "$port" \
    "https://app.corvanectl.dev" utf8,opcode,big $(($1 / 50)) | awk '{ n += $2; e += $4 } END { print e " of " n " ended by the agent" }'
}
start=$(rss)
echo "first 1000 pages: $(page 1000)"
first=$(rss)
echo "the other $((pages - 1000)): $(page $((pages - 1000)))"
sleep 10
last=$(rss)
echo "resident kB: at start $start, after 1000 pages $first, 10 s after $pages pages $last ($((last - first)) kB more)"
