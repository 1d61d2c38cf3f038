#!/usr/bin/env bash
# The agent's link watch, measured in network namespaces of its own (root): the agent in one,
# joined by a veth pair to a second where a listener hears its mDNS announcements.
#   forge <count>  the agent's resident size before and 5 s after <count> made-up RTM_NEWLINK
#                  messages unicast to its route netlink socket (bench/link_watch.py forge);
#                  goal: no growth with the count (only the kernel's messages count)
#   flap <count>   <count> flaps of the agent's link (down, 0.2 s, up), 4 s apart: how many were
#                  followed by an announcement heard on the far side within 3 s; goal: all
# Usage: link_watch.sh <corvanectl> forge|flap <count>
set -euo pipefail
exe="$(realpath "$1")"
what="$2"
count="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "$(id -u)" != 0 ]; then
  echo "link_watch: needs root for network namespaces; skipped" >&2
  exit 0
fi
if [ -z "${LINK_WATCH_INSIDE:-}" ]; then
  a="cvlw$$a" b="cvlw$$b"
  trap 'ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true' EXIT
  ip netns add "$a"
  ip netns add "$b"
  ip link add va netns "$a" type veth peer name vb netns "$b"
  ip -n "$a" addr add 10.78.0.1/24 dev va
  ip -n "$b" addr add 10.78.0.2/24 dev vb
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
  ip -n "$a" link set va up
  ip -n "$b" link set vb up
  LINK_WATCH_INSIDE="$b" ip netns exec "$a" bash "$here/link_watch.sh" "$exe" "$what" "$count"
  exit
fi

far="$LINK_WATCH_INSIDE"
agent_options=()
# shellcheck source=bench/agent_up.sh
source "$here/agent_up.sh"
sleep 4  # the first announcements and queries
py=/usr/bin/python3
case "$what" in
  forge)
    before=$(rss)
    "$py" "$here/link_watch.py" forge "$count"
    sleep 5
    after=$(rss)
    awk -v n="$count" -v b="$before" -v a="$after" 'BEGIN {
      printf "LinkWatch/forge/%d  resident %d kB before, %d kB after: %+.1f MB\n", n, b, a, (a - b) / 1024 }'
    ;;
  flap)
    window=$((count * 4 + 4))
    ip netns exec "$far" "$py" "$here/link_watch.py" listen vb "$window" >"$dir/heard" &
    listener=$!
    sleep 1
    mono() { "$py" -c 'import time; print(f"{time.monotonic():.3f}")'; }
    : >"$dir/flaps"
    for _ in $(seq "$count"); do
      ip link set va down
      sleep 0.2
      ip link set va up
      mono >>"$dir/flaps"
      sleep 3.8
    done
    wait "$listener"
    awk -v n="$count" 'NR == FNR { up[NR] = $1; next } { heard[++h] = $1 } END {
      for (i = 1; i <= n; i++) { for (j = 1; j <= h; j++) if (heard[j] >= up[i] && heard[j] < up[i] + 3) { ok++; break } }
      printf "LinkWatch/flap/%d  announced after %d of %d flaps of 0.2 s\n", n, ok, n }' "$dir/flaps" "$dir/heard"
    ;;
  *)
    echo "link_watch: forge or flap" >&2
    exit 2
    ;;
esac
