#!/usr/bin/python3
"""Whether a forged announcement of a pinned peer cuts it off: one beacon, or a flood, naming
beta's own instance at a stranger's address on a port nothing listens on.

Two real agents (`agent run`, discovery on, a fake docker) and a forger
(tests/data/discovery/forge_beacons.py) in network namespaces of their own on one bridge,
alpha pairing with beta through the real ceremony (beta grants control). For each case (one
beacon or a flood; alpha's pin of beta with its `last_address` or with that address cleared
just before the forgery; beta on the default peer port or on a port of its own) fresh agents
are paired, the forgery is sent, and alpha's page asks every second for the node list and for
a `status` relayed to beta. Goal: beta shown `paired` and the relayed status answered within
10 s of the forgery, and so to the end of the watch. Needs root and Debian's
python3-websockets; every namespace it makes is deleted at its end.

usage: forged_pin.py CORVANECTL [--watch S] [--rate N] [--runs N] [--settle S] [--only CASE…]
  (--settle: seconds the paired agents run before the forgery, once their discovery has
  slowed down)
prints one line per case: "ForgedPin/<beacon|flood>/<last_address|no_address>/<default|own>_port
  ok from X s of S" (X: when the last stretch of good samples began; "never" when the last
  sample failed) and the samples that failed.
"""

import argparse
import asyncio
import itertools
import json
import os
import shutil
import subprocess
import sys
import time

import peer_return as p

FORGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "discovery",
                      "forge_beacons.py")
HOSTS = ("a", "b", "f")
BETA, FORGER_IP = p.NET + "2", p.NET + "3"
OWN_PORT = 40123


async def ask(ws, request, rid, limit):
    """Sends `request` (with id `rid`) and gives its reply, or None after `limit` seconds."""
    await ws.send(json.dumps({**request, "id": rid}))
    try:
        async with asyncio.timeout(limit):
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("id") == rid:
                    return msg
    except TimeoutError:
        return None


async def watch(token, node, seconds):
    """Samples alpha's page once a second for `seconds`: [time, beta's pairing, status answered]."""
    ws = await p.greeted(token)
    start = time.monotonic()
    samples = []
    for rid in itertools.count(10, 2):
        t = time.monotonic() - start
        if t >= seconds:
            break
        listing = await ask(ws, {"type": "list_nodes"}, rid, 5)
        rows = [n for n in (listing or {}).get("nodes", []) if n.get("id") == node]
        status = await ask(ws, {"type": "status", "on": node}, rid + 1, 5)
        samples.append([round(t, 1), rows[0]["pairing"] if rows else "", bool(status) and status.get("type") == "status"])
        await asyncio.sleep(max(0.0, start + t + 1 - time.monotonic()))
    return samples


def forge(*args):
    return subprocess.Popen(["/usr/sbin/ip", "netns", "exec", p.TAG + "f", "/usr/bin/python3", FORGER,
                             "--source", FORGER_IP, "--own", *args], stdout=subprocess.DEVNULL)


def clear_last_address(agent):
    path = os.path.join(agent.dir, "config", "peers.json")
    pins = json.load(open(path))
    for pin in pins:
        pin["last_address"] = None
    with open(path + ".new", "w") as f:
        json.dump(pins, f, indent=2)
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)


def one_case(a, root, path, kind, address, port):
    options = ["--peer-port", str(OWN_PORT)] if port == "own" else []
    agents = []
    try:
        alpha = p.Agent(a.exe, "alpha", root, path, None)
        agents.append(alpha)
        beta = p.Agent(a.exe, "beta", root, path, None, options)
        agents.append(beta)
        code = p.in_ns(beta, "mint", True)
        target = BETA + (":%d" % OWN_PORT if port == "own" else "")
        added = alpha.run("peer", "add", target, "--code", code, stdin="y\n")
        if added.returncode != 0:
            raise SystemExit("pairing failed: " + added.stdout + added.stderr)
        if not p.in_ns(alpha, "paired_within", 60):
            raise SystemExit("alpha never listed beta as paired")
        node = json.load(open(os.path.join(alpha.dir, "config", "peers.json")))[0]["id"]
        time.sleep(a.settle)
        if address == "no_address":
            clear_last_address(alpha)
        # Beta's own instance, at the forger's address, on a port nothing listens on.
        wrong = ["--id", node, "--port", "40009"]
        forger = forge(*wrong, "--rate", str(a.rate), "--seconds", str(a.watch + 2)) if kind == "flood" else forge(*wrong)
        if kind == "beacon":
            forger.wait()
        samples = p.in_ns(alpha, "watch", node, a.watch, module="forged_pin")
        forger.wait()
        bad = [s for s in samples if not (s[1] == "paired" and s[2])]
        last_bad = max((i for i, s in enumerate(samples) if s in bad), default=-1)
        if last_bad == len(samples) - 1:
            since = "never"
        else:
            since = "%.1f s" % (samples[last_bad + 1][0] if last_bad >= 0 else 0)
        print("ForgedPin/%s/%s/%s_port  ok from %s of %d  failed samples: %s" %
              (kind, address, port, since, a.watch, " ".join("%g:%s%s" % (t, pairing or "-", "" if ok else ",no-status")
                                                            for t, pairing, ok in bad) or "none"), flush=True)
    finally:
        p.stop_all(agents)
        for name in ("alpha", "beta"):
            shutil.rmtree(os.path.join(root, name), ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--watch", type=int, default=40)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--settle", type=int, default=0)
    a = ap.parse_args()
    a.exe = os.path.realpath(a.exe)

    def run(root, path):
        for _ in range(a.runs):
            for kind, address, port in itertools.product(("beacon", "flood"), ("last_address", "no_address"),
                                                         ("default", "own")):
                if not a.only or "/".join((kind, address, port)) in a.only:
                    one_case(a, root, path, kind, address, port)

    p.in_namespaces(HOSTS, "forged-pin-", run)


if __name__ == "__main__":
    sys.exit(main())
