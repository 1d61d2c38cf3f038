#!/usr/bin/env bash
# What pages leave behind in a real `agent run`: its resident size when idle, then 10 s after
# a thousand pages that each connect, greet and close, CONCURRENT of them at a time
# (tests/data/browser/greeted_pages.py). Goal: at most 13 MB 10 s after.
# usage: bench/pages_rss.sh [path/to/corvanectl] [pages, a multiple of CONCURRENT] [CONCURRENT]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
pages="${2:-1000}"
concurrent="${3:-50}"
. "$root/bench/agent_up.sh"
token="$(cat "$dir/config/browser.token")"
sleep 2
idle=$(rss)
seq "$concurrent" | xargs -P "$concurrent" -I{} /usr/bin/python3 "$root/tests/data/browser/greeted_pages.py" "$port" \
  "https://app.corvanectl.dev" "$token" $((pages / concurrent)) | awk '{ n += $2 } END { print n " pages greeted" }'
at_end=$(rss)
sleep 10
echo "resident kB: idle $idle, after $pages pages $at_end, 10 s after $(rss)"
