#!/usr/bin/python3
"""How soon a control request asked the moment a paired machine moves is answered: real agents
(`agent run`, discovery on, a fake docker) in network namespaces of their own on one bridge,
paired through the real ceremony; alpha's page asks a `status` of beta. Two cases:

  stranger  Beta's agent stops, its machine moves to another address with its calls to alpha
            blocked (as behind a firewall), and the agent starts again; the forger's host
            announces beta's own instance at an address of its own (10 packets/s) where a
            server answers every greeting with a TLS alert ("alert") or takes the connection and
            says nothing ("silent"). The status is asked as beta's agent starts. Goal: answered
            within 2 s in 5 of 5 runs of each.
  moving    Beta's address changes under its running agent (the old one removed, a new one
            added, cable in), on the default peer port and on one of its own; the status is asked
            0.0 and 0.3 s after the change. Goal: answered within 10 s in 3 of 3 runs of each.

Needs root and Debian's python3-websockets; every namespace it makes is deleted at its end.

usage: asked_at_move.py CORVANECTL [stranger|moving …] [--runs N] [--ports default|own …] [--offsets S …]
prints one line per case: "AskedAtMove/<case>/<variant>  <figure>"
"""

import argparse
import asyncio
import os
import subprocess
import sys
import time

import forged_pin as f
import forged_return as fr
import peer_return as p

STRANGER_AT = fr.VOICES[0]
# At the address given, on the default peer port, until killed: "alert" answers each greeting
# with a fatal access_denied alert and closes; "silent" holds each connection and says nothing.
STRANGER = """
import select, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], 34334))
s.listen(64)
held = []
while True:
    c, _ = s.accept()
    if sys.argv[1] == "silent":
        held.append(c)
        continue
    c.settimeout(2)
    try:
        c.recv(4096)
        c.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x31]))
    except OSError:
        pass
    c.close()
"""


async def status_at(token, node, at, seconds):
    """[answered, seconds from `at` (a monotonic instant) to the reply, the reply's text] of a
    status asked of `node` at `at`."""
    ws = await p.greeted(token)
    await asyncio.sleep(max(0.0, at - time.monotonic()))
    answer = await f.ask(ws, {"type": "status", "on": node}, 7, seconds)
    took = time.monotonic() - at
    said = "no reply" if answer is None else (answer.get("message") or answer.get("error") or answer.get("type"))
    return [answer is not None and answer.get("type") == "status", took, str(said)[:160]]


def ask_at(agent, node, at, seconds=30):
    """A status of `node` asked from `agent`'s page at `at`, in a child of its own."""
    code = "import sys, asyncio, json; sys.path.insert(0, %r); import asked_at_move as m; print(json.dumps(" \
           "asyncio.run(m.status_at(*json.loads(sys.argv[1])))))" % os.path.dirname(os.path.abspath(__file__))
    import json
    return subprocess.Popen(["/usr/sbin/ip", "netns", "exec", agent.ns, "/usr/bin/python3", "-c", code,
                             json.dumps([agent.token, node, at, seconds])], stdout=subprocess.PIPE, text=True)


def result(proc):
    import json
    out, _ = proc.communicate(timeout=120)
    return json.loads(out)


def figure(runs, goal):
    within = sum(1 for r in runs if r[0] and r[1] <= goal)
    return "answered within %d s in %d of %d (%s)" % (goal, within, len(runs), "; ".join(
        "%.2f s" % r[1] if r[0] else "failed after %.2f s: %s" % (r[1], r[2]) for r in runs))


def stranger_once(a, root, path, kind):
    alpha, beta, node = fr.pair(a, root, path)
    agents = [alpha, beta]
    procs = []
    rule = ["to", fr.ALPHA, "ipproto", "tcp", "dport", str(fr.PEER_PORT), "prohibit"]
    try:
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "add", *rule], check=True)
        p.stop_all([beta])
        p.in_ns(alpha, "until_unpaired", node, 30, module="forged_return")
        p.ip("-n", p.TAG + "b", "addr", "del", fr.BETA + "/24", "dev", p.TAG + "bn")
        p.ip("-n", p.TAG + "b", "addr", "add", fr.MOVED + "/24", "dev", p.TAG + "bn")
        procs.append(subprocess.Popen(["/usr/sbin/ip", "netns", "exec", p.TAG + "f", "/usr/bin/python3", "-c",
                                       STRANGER, kind, STRANGER_AT]))
        procs.append(fr.forge("--own", "--id", node, seconds=60, rate=10, sources=[STRANGER_AT]))
        time.sleep(3)
        at = time.monotonic() + 1.5
        asker = ask_at(alpha, node, at)
        time.sleep(max(0.0, at - time.monotonic()))
        fr.restart(beta, [])
        return result(asker)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "del", *rule], capture_output=True)
        fr.clean(root, agents)
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "addr", "del", fr.MOVED + "/24", "dev", p.TAG + "bn"],
                       capture_output=True)
        p.ip("-n", p.TAG + "b", "addr", "add", fr.BETA + "/24", "dev", p.TAG + "bn")


def stranger(a, root, path):
    p.ip("-n", p.TAG + "f", "addr", "add", STRANGER_AT + "/24", "dev", p.TAG + "fn")
    try:
        for kind in ("alert", "silent"):
            runs = [stranger_once(a, root, path, kind) for _ in range(a.runs)]
            print("AskedAtMove/stranger/%s  %s" % (kind, figure(runs, 2)), flush=True)
    finally:
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "f", "addr", "del", STRANGER_AT + "/24", "dev", p.TAG + "fn"],
                       capture_output=True)


def moving_once(a, root, path, port, offset):
    options = ["--peer-port", str(fr.OWN_PORT)] if port == "own" else []
    alpha, beta, node = fr.pair(a, root, path, options)
    agents = [alpha, beta]
    try:
        # Asked once alpha has reached beta since the pairing, as a page would.
        p.in_ns(alpha, "back_within", node, time.monotonic(), 30, True, module="forged_return")
        # The change is made just before `at` (the two commands take a few milliseconds), so
        # that a status asked at 0.0 s comes after it, never just before it.
        at = time.monotonic() + 1.5
        asker = ask_at(alpha, node, at + offset)
        time.sleep(max(0.0, at - 0.05 - time.monotonic()))
        p.ip("-n", p.TAG + "b", "addr", "del", fr.BETA + "/24", "dev", p.TAG + "bn")
        p.ip("-n", p.TAG + "b", "addr", "add", fr.MOVED + "/24", "dev", p.TAG + "bn")
        return result(asker)
    finally:
        fr.clean(root, agents)
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "addr", "del", fr.MOVED + "/24", "dev", p.TAG + "bn"],
                       capture_output=True)
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "addr", "add", fr.BETA + "/24", "dev", p.TAG + "bn"],
                       capture_output=True)


def moving(a, root, path):
    for port in a.ports:
        for offset in a.offsets:
            runs = [moving_once(a, root, path, port, offset) for _ in range(a.runs)]
            print("AskedAtMove/moving/%s_port_at_%.1f_s  %s" % (port, offset, figure(runs, 10)), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("cases", nargs="*", default=["stranger", "moving"])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--ports", nargs="+", default=["default", "own"], help="moving: default, own or both")
    ap.add_argument("--offsets", type=float, nargs="+", default=[0.0, 0.3], help="moving: seconds after the change")
    a = ap.parse_args()
    a.exe = os.path.realpath(a.exe)

    def run(root, path):
        for case in a.cases:
            {"stranger": stranger, "moving": moving}[case](a, root, path)

    p.in_namespaces(fr.HOSTS, "asked-at-move-", run)


if __name__ == "__main__":
    sys.exit(main())
