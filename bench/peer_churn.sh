#!/usr/bin/env bash
# One host on the link churning against the peer port at its full rate: a connection from each
# of many addresses of its own (bench/peer_flood.py), each opening with a replayed TLS
# ClientHello (`hello`) or with nothing (`silent`) and then stalling, opened again as soon as the
# agent closes it. Meanwhile machines join with valid codes, and a paired machine that moved
# since the agent last reached it calls 20 times, half a second apart (`bench status`: a pinned
# TLS connection and one request): its first call comes from an address where it never proved
# itself, the others from where it then did. The agent runs with the descriptor limit given.
# Prints the churn's opens a second, the agent's CPU over the churn, its resident memory before,
# at most and 10 s after, its descriptors at most, the joins that got through, and the pinned
# peer's calls served within 1 s. Goal: 20/20 and 5/5, descriptors within 2 × (64 + 64) and a
# few, RSS within 32 MB of before and back within 10 s, CPU within one core. Runs in a network
# namespace of its own (root). The churning addresses are routed through the host (as a routed
# /19 would be), so that the agent's side needs no neighbour entry for each of thousands; every
# 2,048 of them churn from a process of their own.
# Usage: peer_churn.sh <corvanectl> [addresses] [hello|silent] [descriptor limit] [tries] [joins]
set -euo pipefail
exe="$(realpath "$1")"
addresses="${2:-128}"
opening="${3:-hello}"
nofile="${4:-1024}"
tries="${5:-20}"
joins="${6:-5}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
client="$root/tests/data/browser/ws_client.py"
. "$root/bench/own_netns.sh"

# The paired machine and the joining ones, whose address is the one calls leave from.
forger_ips=(10.77.0.2)
flood_ips=()
for i in $(seq 1 "$addresses"); do flood_ips+=("10.78.$((i / 250)).$((1 + i % 250))"); done
. "$root/bench/forger_link.sh"
printf 'addr add %s/32 dev fb\n' "${flood_ips[@]}" | ip -n "$ns" -batch -
ip route add 10.78.0.0/16 via 10.77.0.2 dev fa
. "$root/bench/agent_up.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; cleanup; forger_cleanup' EXIT
prlimit --pid "$pid" --nofile="$nofile:$nofile"

token="$(tr -d '\r\n' <"$dir/config/browser.token")"
mint() {
  /usr/bin/python3 "$client" "ws://127.0.0.1:$port/ws" "https://app.corvanectl.dev" "token:$token" recv hello \
    reply 'send:{"type":"mint_join_code","id":1,"allow_control":false}' reply | sed -n 's/.*"code":"\([0-9]*\)".*/\1/p'
}
# `peer add` from a config dir of its own, in the host's namespace; 0 when it paired.
join() {
  mkdir -p "$dir/$1"
  local code
  code="$(mint)"
  echo y | timeout 20 ip netns exec "$ns" env -i CORVANECTL_CONFIG_DIR="$dir/$1" HOME="$dir/$1-home" \
    PATH="$dir/bin:/bin" "$exe" peer add "10.77.0.1:$peer" --code "$code" >/dev/null 2>&1
}
join beta
beta=(ip netns exec "$ns" env -i CORVANECTL_CONFIG_DIR="$dir/beta" HOME="$dir/beta-home" PATH="$dir/bin:/bin" "$exe")
# It moved: the agent last reached it elsewhere.
/usr/bin/python3 "$root/bench/pin_last_address.py" "$dir/config/peers.json" 10.77.200.1

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# Connections the peer port's full queue dropped in this namespace: a call that waits a second
# or more was most likely dropped there and sent again.
listen_drops() { awk '/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "ListenDrops") c = i; n = 1 } else print $c }' /proc/net/netstat; }
fds() { ls "/proc/$pid/fd" | wc -l; }
rss_before=$(rss) fds_before=$(fds)
most_fds=0 most_rss=0
sample() {
  local n r
  n=$(fds) r=$(rss)
  [ "$n" -gt "$most_fds" ] && most_fds=$n
  [ "$r" -gt "$most_rss" ] && most_rss=$r
  return 0
}
flags=()
[ "$opening" = hello ] && flags=(--hello)
floods=()
for ((at = 0; at < addresses; at += 2048)); do
  chunk=("${flood_ips[@]:at:2048}")
  ip netns exec "$ns" prlimit --nofile=$((${#chunk[@]} + 256)) /usr/bin/python3 "$root/bench/peer_flood.py" \
    ${flags[@]+"${flags[@]}"} "$peer" "${#chunk[@]}" 1 3600 10.77.0.1 "${chunk[@]}" >"$dir/flood.$at.out" &
  floods+=($!)
  pids+=($!)
done
t0=$(date +%s%N) cpu0=$(ticks) drops0=$(listen_drops)
for _ in $(seq 30); do sample; sleep 0.1; done  # every slot taken
joined=0
for j in $(seq 1 "$joins"); do
  join "joiner$j" && joined=$((joined + 1))
  sample
done
served=0 slowest=0
for i in $(seq 1 "$tries"); do
  s0=$(date +%s%N)
  if out="$(timeout 5 "${beta[@]}" bench status "10.77.0.1:$peer" --json 2>&1)" \
    || grep -q '"node_id":' <<<"$out"; then  # answered, if only that it runs no benchmarks
    ms=$(( ($(date +%s%N) - s0) / 1000000 ))
    [ "$ms" -le 1000 ] && served=$((served + 1))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
  fi
  sample
  for _ in 1 2 3 4 5; do sleep 0.1; sample; done
done
cpu1=$(ticks) t1=$(date +%s%N) drops1=$(listen_drops)
for f in "${floods[@]}"; do kill -TERM "$f"; done
for f in "${floods[@]}"; do wait "$f" || true; done
rate="$(cat "$dir"/flood.*.out | sed -n 's/^opened [0-9]* connections, \([0-9]*\) a second/\1/p' |
  awk '{ s += $1 } END { print s + 0 }')"
sleep 10
rss_after=$(rss)
hz=$(getconf CLK_TCK)
awk -v a="$addresses" -v o="$opening" -v n="$nofile" -v rate="${rate:-0}" \
  -v cpu=$((cpu1 - cpu0)) -v hz="$hz" -v wall=$((t1 - t0)) -v r0="$rss_before" -v rm="$most_rss" -v r1="$rss_after" \
  -v f0="$fds_before" -v fm="$most_fds" -v joined="$joined" -v joins="$joins" -v served="$served" -v tries="$tries" \
  -v slowest="$slowest" -v drops=$((drops1 - drops0)) 'BEGIN {
  printf "PeerChurn/%s/%d_addresses/nofile_%d  %.0f opens/s  cpu %.2f cores  rss %.1f -> max %.1f -> %.1f MB 10 s after  fds %d -> max %d  joins %d/%d  pinned peer served %d/%d within 1 s (slowest %d ms)  listen drops %d\n",
    o, a, n, rate, cpu / hz / (wall / 1e9), r0 / 1024, rm / 1024, r1 / 1024, f0, fm, joined, joins, served, tries, slowest, drops
}'
