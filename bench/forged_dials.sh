#!/usr/bin/env bash
# Forged beacons naming the pinned nodes of a running agent (tests/data/discovery/
# forge_beacons.py) from another host on the link, beside a bare loop that only receives the
# same packets (bench_mdns_bare, a process of its own): the connections the agent makes to
# the address the beacons name (at loopback, and at a third address on the link) and the
# share of one core the agent and the loop each spend. Goal: at most one connection per
# pinned id per 5 s at any target, none to loopback, and the agent at most 2x the bare loop.
# Runs in a network namespace of its own (root).
# Usage: forged_dials.sh <corvanectl> <bench_mdns_bare> [pins] [packets/s] [seconds]
set -euo pipefail
exe="$(realpath "$1")"
bare="$(realpath "$2")"
pins="${3:-8}"
rate="${4:-1000}"
window="${5:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/own_netns.sh"

forger_ips=(10.77.0.2 10.77.0.3)
. "$root/bench/forger_link.sh"
agent_options=()  # discovery on
. "$root/bench/agent_up.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; cleanup; forger_cleanup' EXIT

# Pinned machines that are nowhere: only the forger names them. Written as `peer add` would,
# while the agent runs; its dialler takes them at its next read of the pins.
ids=$(/usr/bin/python3 - "$dir/config/peers.json" "$pins" <<'PY'
import json, os, sys
pins = [{"id": os.urandom(32).hex(), "public_key": "b" * 64, "name": "pin", "paired_at": 1,
         "last_address": None, "controller": False, "bench": False} for _ in range(int(sys.argv[2]))]
with open(sys.argv[1] + ".new", "w") as f:
    json.dump(pins, f, indent=2)
os.chmod(sys.argv[1] + ".new", 0o600)
os.rename(sys.argv[1] + ".new", sys.argv[1])
print(" ".join(p["id"] for p in pins))
PY
)
# count IP:PORT FILE [PREFIX…]: counts the connections made to IP:PORT (run behind PREFIX),
# closing each at once (a dial that fails fast is the dialler's busiest case), and writes the
# count into FILE when told to stop.
count() {
  local target="$1" into="$2"
  shift 2
  "$@" /usr/bin/python3 -c '
import signal, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ip, port = sys.argv[1].rsplit(":", 1)
s.bind((ip, int(port)))
s.listen(1024)
n = 0
def done(*_):
    open(sys.argv[2], "w").write(str(n))
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    s.accept()[0].close()
    n += 1
' "$target" "$into" &
  pids+=("$!")
  counters+=("$!")
}
counters=()
count 127.0.0.1:40001 "$dir/loopback"
count 10.77.0.3:40002 "$dir/third" ip netns exec "$ns"
"$bare" fa &
loop=$!
pids+=("$loop")
sleep 12  # the pins read, the first queries and samples

ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
named=()
for id in $ids; do named+=(--id "$id"); done
# Half the packets name loopback, half the third address, under instance names of their own
# (two streams under one name would flip its port between them).
half=$(awk -v r="$rate" 'BEGIN { printf "%g", r / 2 }')
forge --source 10.77.0.2 "${named[@]}" --at 127.0.0.1 --port 40001 --rate "$half" --seconds "$((window + 2))" \
  >/dev/null &
f1=$!
forge --source 10.77.0.2 --own "${named[@]}" --at 10.77.0.3 --port 40002 --rate "$half" --seconds "$((window + 2))" \
  >/dev/null &
f2=$!
pids+=("$f1" "$f2")
sleep 1
a0=$(ticks "$pid") b0=$(ticks "$loop")
sleep "$window"
a1=$(ticks "$pid") b1=$(ticks "$loop")
wait "$f1" "$f2"
for c in "${counters[@]}"; do kill -TERM "$c"; wait "$c" || true; done
hz=$(getconf CLK_TCK)
awk -v pins="$pins" -v rate="$rate" -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v w="$window" -v hz="$hz" \
  -v lo="$(cat "$dir/loopback")" -v third="$(cat "$dir/third")" 'BEGIN {
  per = third / pins / ((w + 3) / 5)
  ratio = b > 0 ? sprintf("%.2f", a / b) : "n/a"
  printf "ForgedDials/%d_pins/%d_per_s  loopback %d  third %d (%.2f per pin per 5 s)  agent %.1f %% of one core  bare loop %.1f %%  ratio %s  (%d s)\n",
    pins, rate, lo, third, per, 100 * a / hz / w, 100 * b / hz / w, ratio, w }'
