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
. "$root/bench/agent_up.sh"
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
