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
agent_options=("$@")
. "$root/bench/agent_up.sh"
sleep 2
grep -E '^(VmRSS|RssAnon|RssFile)' "/proc/$pid/status"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anon]" : $6; sub(".*/", "", name); perm = $2; next }
  /^Size:/ { size = $2 }
  /^Rss:/ { if ($2 > 0) { total[name] += $2; detail[name] = detail[name] " " perm ":" $2 "/" size } }
  END { for (n in total) printf "%7d %-28s%s\n", total[n], n, detail[n] }
' "/proc/$pid/smaps" | sort -rn
