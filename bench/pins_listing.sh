#!/usr/bin/env bash
# A large fleet's listing in a real `agent run`: a peers.json of PINS pins (each with a last
# address in 192.0.2.0/24, where nothing answers, so the dialler fails every one of them), then
# a page's `list_nodes` timed one after another while the dialler goes over every pin: its
# first failures come after its connect limit (5 s), and each failed peer's row is read. Each
# listing's wall time is printed with the agent's CPU time meanwhile, which a loaded machine
# does not stretch. Goal: 45,000 pins listed in at most 2 s each time.
# usage: bench/pins_listing.sh [path/to/corvanectl] [PINS] [LISTINGS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$root/build/bench/corvanectl}"
pins="${2:-45000}"
listings="${3:-15}"
# The agent starts with the pins in place, as it would on a machine that holds them.
before_start() {
  /usr/bin/python3 - "$1/peers.json" "$pins" <<'EOF'
import json, os, sys
path, n = sys.argv[1], int(sys.argv[2])
pins = [{"id": "%08x" % i + "00" * 27 + "5a", "public_key": "c" * 64, "name": "peer-%d" % i,
         "paired_at": 1700000000, "last_address": "192.0.2.%d" % (1 + i % 254),
         "controller": False, "bench": False} for i in range(n)]
with open(path, "w") as f:
    f.write(json.dumps(pins, indent=2))
os.chmod(path, 0o600)
print("%d pins, %d bytes" % (n, os.path.getsize(path)))
EOF
}
. "$root/bench/agent_up.sh"
token="$(cat "$dir/config/browser.token")"
/usr/bin/python3 - "$port" "$token" "$listings" "$pid" <<'EOF'
import asyncio, os, sys, time
import websockets

def agent_cpu(pid):
    """The agent's user and system time so far, in seconds: what a listing costs it even on a
    machine whose other work stretches the wall time."""
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

async def main(port, token, listings, pid):
    async with websockets.connect("ws://127.0.0.1:%s/ws" % port, origin="https://app.corvanectl.dev",
                                  max_size=None, compression=None) as ws:
        await ws.recv()
        await ws.send('{"type":"hello","protocol_version":4,"token":"%s"}' % token)
        await ws.recv()
        for i in range(1, listings + 1):
            t0, cpu0 = time.monotonic(), agent_cpu(pid)
            await ws.send('{"type":"list_nodes","id":%d}' % i)
            while True:
                reply = await ws.recv()
                if ('"id":%d' % i) in reply:
                    break
            took, cpu = time.monotonic() - t0, agent_cpu(pid) - cpu0
            rows = reply.count('"is_local":')
            print("listing %d: %.2f s (agent CPU %.2f s), %d rows, %d bytes" % (i, took, cpu, rows, len(reply)),
                  flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]))
EOF
