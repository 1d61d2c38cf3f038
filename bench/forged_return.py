#!/usr/bin/python3
"""What a stranger's beacons cost a genuine machine's return: real agents (`agent run`,
discovery on, a fake docker) and a forger (tests/data/discovery/forge_beacons.py) in network
namespaces of their own on one bridge. Three cases:

  moved   Alpha controls beta (paired through the real ceremony); beta's agent stops, its
          machine moves to another address and the agent starts again, in four phases: no
          attack; the gate held (the forger's host holds alpha's peer port with one silent
          connection from each of 64 addresses of its own, bench/peer_flood.py, reopening what
          alpha closes: the strangers' lane full, beta's new address not one where it proved
          itself); forged beacons (beta's own instance announced at a dead address, 10/s);
          both. Timed from the restart to alpha's page showing beta `paired` and a `status`
          relayed to beta answering. Goal: 20 s in each phase, with beta on the default peer
          port and on one of its own.
  flood   Alpha pins 63 machines that are off, and beta, whose calls to alpha are blocked (as
          behind a firewall); the forger announces the 63 at a dead address, 1,000/s. Beta's
          cable is out OUTAGE seconds; timed from the plug to alpha showing beta `paired`, with
          and without the flood. Goal: at most 5 s more with it.
  voices  As moved, with beta's calls to alpha blocked (as behind a firewall): the forger's host
          announces beta's own instance from each of 5, 10 and 50 addresses of its own, each
          packet naming the address it comes from (10 and 100 packets/s in all), RUNS times
          each. Timed as moved; the connections alpha makes to the forger's addresses are
          counted. Goal: back within 20 s every time; at most 4 dials a second at forged
          addresses.
  hide    Beta is a genuine agent alpha has not paired with; the forger announces a made-up
          instance naming beta's id at beta's address, and four more made-up ones, from its own
          address (5 and 20 packets/s), then as if from beta's address (5, 25 and 100 packets/s).
          Alpha's page is sampled four times a second. Goal: beta listed in at least 90 % of the
          samples, and at once after.

Needs root and Debian's python3-websockets; every namespace it makes is deleted at its end.

usage: forged_return.py CORVANECTL [moved|voices|flood|hide …] [--outage S] [--watch S] [--runs N]
                        [--sources N …] [--rates R …] [--logs DIR]
prints one line per case: "ForgedReturn/<case>/<variant>  <figure>"
"""

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import time

import forged_pin as f
import peer_return as p

HOSTS = ("a", "b", "f")
ALPHA, BETA, MOVED, DEAD = p.NET + "1", p.NET + "2", p.NET + "4", p.NET + "99"
OWN_PORT = 40123
PEER_PORT = 34334
# The addresses the forger's host holds alpha's peer port from.
HOLDERS = [p.NET + str(i) for i in range(100, 164)]
# The addresses the forger's host announces beta's instance from, each naming itself.
VOICES = [p.NET + str(i) for i in range(170, 220)]
# Accepts at each address given, on the default peer port, until killed, and then prints the
# instant of each connection (seconds since it started), one a line.
DIAL_COUNTER = """
import select, signal, socket, sys, time
start = time.monotonic()
socks = []
for ip in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, 34334))
    s.listen(64)
    socks.append(s)
seen = []
signal.signal(signal.SIGTERM, lambda *_: (print("\\n".join("%.3f" % t for t in seen), flush=True), sys.exit(0)))
while True:
    for s in select.select(socks, [], [])[0]:
        c, _ = s.accept()
        seen.append(time.monotonic() - start)
        c.close()
"""
PHASES = {"none": (False, False), "gate_held": (True, False), "forged_beacons": (False, True),
          "both": (True, True)}


async def back_within(token, node, since, seconds, status):
    """Seconds from `since` (a monotonic instant) until the page shows `node` paired (and, with
    `status`, a relayed status answered), polling every 0.25 s; None when not within `seconds`."""
    ws = await p.greeted(token)
    start = since
    rid = 10
    paired = None
    while time.monotonic() - start < seconds:
        rid += 2
        listing = await f.ask(ws, {"type": "list_nodes"}, rid, 5)
        rows = [n for n in (listing or {}).get("nodes", []) if n.get("id") == node]
        if rows and rows[0]["pairing"] == "paired":
            paired = paired or time.monotonic() - start
            if not status:
                return [paired, paired]
            answer = await f.ask(ws, {"type": "status", "on": node}, rid + 1, 5)
            if answer and answer.get("type") == "status":
                return [paired, time.monotonic() - start]
        await asyncio.sleep(0.25)
    return None


async def until_unpaired(token, node, seconds):
    ws = await p.greeted(token)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        listing = await f.ask(ws, {"type": "list_nodes"}, 3, 5)
        rows = [n for n in (listing or {}).get("nodes", []) if n.get("id") == node]
        if not rows or rows[0]["pairing"] != "paired":
            return True
        await asyncio.sleep(0.5)
    return False


async def listed_share(token, node, seconds):
    """[samples, samples listing `node`] over `seconds`, four a second."""
    ws = await p.greeted(token)
    start = time.monotonic()
    samples = shown = 0
    rid = 20
    while time.monotonic() - start < seconds:
        rid += 1
        listing = await f.ask(ws, {"type": "list_nodes"}, rid, 5)
        samples += 1
        shown += any(n.get("id") == node for n in (listing or {}).get("nodes", []))
        await asyncio.sleep(0.25)
    return [samples, shown]


def forge(*args, seconds, rate, sources=(p.NET + "3",)):
    return subprocess.Popen(["/usr/sbin/ip", "netns", "exec", p.TAG + "f", "/usr/bin/python3", f.FORGER,
                             *[x for s in sources for x in ("--source", s)], *args, "--rate", str(rate), "--seconds",
                             str(seconds)], stdout=subprocess.DEVNULL)


def pair(a, root, path, beta_options=(), control=True):
    alpha = p.Agent(a.exe, "alpha", root, path, None)
    beta = p.Agent(a.exe, "beta", root, path, None, beta_options)
    code = p.in_ns(beta, "mint", control)
    port = [o for o in beta_options if o.isdigit()]
    added = alpha.run("peer", "add", BETA + (":" + port[0] if port else ""), "--code", code, stdin="y\n")
    if added.returncode != 0:
        raise SystemExit("pairing failed: " + added.stdout + added.stderr)
    if not p.in_ns(alpha, "paired_within", 60):
        raise SystemExit("alpha never listed beta as paired")
    node = json.load(open(os.path.join(alpha.dir, "config", "peers.json")))[0]["id"]
    return alpha, beta, node


async def other_node(token, seconds):
    """The id of the first machine other than this one the page lists."""
    ws = await p.greeted(token)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        listing = await f.ask(ws, {"type": "list_nodes"}, 4, 5)
        others = [n["id"] for n in (listing or {}).get("nodes", []) if not n["is_local"]]
        if others:
            return others[0]
        await asyncio.sleep(0.5)
    raise SystemExit("no other machine listed")


def restart(agent, options):
    """Starts `agent` again in its namespace with its config dir."""
    with open(agent.err, "w") as err:
        agent.proc = subprocess.Popen(["/usr/sbin/ip", "netns", "exec", agent.ns, agent.exe, "agent", "run", *options],
                                      env=agent.env, stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(2000):
        if "peer channel on" in open(agent.err).read():
            return
        time.sleep(0.01)
    raise SystemExit(agent.name + " did not start again: " + open(agent.err).read())


def clean(root, agents):
    p.stop_all(agents)
    for name in ("alpha", "beta"):
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)


def hold_gate(seconds):
    """The forger's host holding alpha's peer port from each of HOLDERS, for `seconds`."""
    return subprocess.Popen(["/usr/sbin/ip", "netns", "exec", p.TAG + "f", "/usr/bin/python3",
                             os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_flood.py"),
                             str(PEER_PORT), str(len(HOLDERS)), "1", str(seconds), ALPHA, *HOLDERS],
                            stdout=subprocess.DEVNULL)


def moved(a, root, path):
    for holder in HOLDERS:
        p.ip("-n", p.TAG + "f", "addr", "add", holder + "/24", "dev", p.TAG + "fn")
    try:
        for phase, (held, forged) in PHASES.items():
            for port in ("default", "own"):
                moved_once(a, root, path, phase, held, forged, port)
    finally:
        for holder in HOLDERS:
            subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "f", "addr", "del", holder + "/24", "dev", p.TAG + "fn"],
                           capture_output=True)


def moved_once(a, root, path, phase, held, forged, port):
    options = ["--peer-port", str(OWN_PORT)] if port == "own" else []
    alpha, beta, node = pair(a, root, path, options)
    agents = [alpha, beta]
    attackers = []
    try:
        p.stop_all([beta])
        p.in_ns(alpha, "until_unpaired", node, 30, module="forged_return")
        p.ip("-n", p.TAG + "b", "addr", "del", BETA + "/24", "dev", p.TAG + "bn")
        p.ip("-n", p.TAG + "b", "addr", "add", MOVED + "/24", "dev", p.TAG + "bn")
        if held:
            attackers.append(hold_gate(a.watch + 5))
        if forged:
            attackers.append(forge("--own", "--id", node, "--at", DEAD, "--port", "40009", seconds=a.watch + 5,
                                   rate=10))
        time.sleep(2)
        start = time.monotonic()
        restart(beta, options)
        took = p.in_ns(alpha, "back_within", node, start, a.watch, True, module="forged_return")
        if a.logs:
            for ag in agents:
                shutil.copy(ag.err, os.path.join(a.logs, "moved-%s-%s-%s.err" % (phase, port, ag.name)))
        print("ForgedReturn/moved/%s/%s_port  %s" % (phase, port, "not back within %d s" % a.watch if took is None else
                                                     "paired %.1f s and answering %.1f s after the restart" %
                                                     tuple(took)), flush=True)
    finally:
        for proc in attackers:
            proc.kill()
            proc.wait()
        clean(root, agents)
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "addr", "del", MOVED + "/24", "dev", p.TAG + "bn"],
                       capture_output=True)
        p.ip("-n", p.TAG + "b", "addr", "add", BETA + "/24", "dev", p.TAG + "bn")


def voices(a, root, path):
    for voice in VOICES:
        p.ip("-n", p.TAG + "f", "addr", "add", voice + "/24", "dev", p.TAG + "fn")
    try:
        for sources in a.sources:
            for rate in a.rates:
                took, dials = [], []
                for _ in range(a.runs):
                    t, d = voices_once(a, root, path, VOICES[:sources], rate)
                    took.append(t)
                    dials.append(d)
                back = [t for t in took if t is not None and t[1] <= 20]
                print("ForgedReturn/voices/%d_sources_%d_per_s  back within 20 s in %d of %d (%s); dials to forged "
                      "addresses: at most %.1f/s over any 5 s, %.2f/s on average" %
                      (sources, rate, len(back), len(took),
                       ", ".join("never" if t is None else "%.1f s" % t[1] for t in took),
                       max(d[0] for d in dials), sum(d[1] for d in dials) / len(dials)), flush=True)
    finally:
        for voice in VOICES:
            subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "f", "addr", "del", voice + "/24", "dev", p.TAG + "fn"],
                           capture_output=True)


def voices_once(a, root, path, sources, rate):
    """[paired, answering] seconds after beta's restart (None when not within --watch), and
    (the most dials at `sources` in any 5 s window ÷ 5, all of them ÷ the time watched)."""
    alpha, beta, node = pair(a, root, path)
    agents = [alpha, beta]
    attackers = []
    counter = None
    rule = ["to", ALPHA, "ipproto", "tcp", "dport", str(PEER_PORT), "prohibit"]
    try:
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "add", *rule], check=True)
        p.stop_all([beta])
        p.in_ns(alpha, "until_unpaired", node, 30, module="forged_return")
        p.ip("-n", p.TAG + "b", "addr", "del", BETA + "/24", "dev", p.TAG + "bn")
        p.ip("-n", p.TAG + "b", "addr", "add", MOVED + "/24", "dev", p.TAG + "bn")
        counter = subprocess.Popen(["/usr/sbin/ip", "netns", "exec", p.TAG + "f", "/usr/bin/python3", "-c",
                                    DIAL_COUNTER, *sources], stdout=subprocess.PIPE, text=True)
        attackers.append(forge("--own", "--id", node, seconds=a.watch + 5, rate=rate, sources=sources))
        time.sleep(2)
        start = time.monotonic()
        restart(beta, [])
        took = p.in_ns(alpha, "back_within", node, start, a.watch, True, module="forged_return")
        watched = time.monotonic() - start + 2
        if a.logs:
            for ag in agents:
                shutil.copy(ag.err, os.path.join(a.logs, "voices-%d-%d-%.0f-%s.err" % (len(sources), rate, start,
                                                                                          ag.name)))
        counter.terminate()
        seen = [float(x) for x in counter.communicate()[0].split()]
        counter = None
        peak = max([sum(1 for u in seen if t <= u < t + 5) for t in seen] or [0]) / 5
        return took, (peak, len(seen) / watched)
    finally:
        if counter:
            counter.kill()
            counter.wait()
        for proc in attackers:
            proc.kill()
            proc.wait()
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "del", *rule], capture_output=True)
        clean(root, agents)
        subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "addr", "del", MOVED + "/24", "dev", p.TAG + "bn"],
                       capture_output=True)
        p.ip("-n", p.TAG + "b", "addr", "add", BETA + "/24", "dev", p.TAG + "bn")


def flood(a, root, path):
    for flooded in (False, True):
        alpha, beta, node = pair(a, root, path, control=False)
        agents = [alpha, beta]
        forger = None
        try:
            subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "add", "to", ALPHA, "ipproto", "tcp", "dport",
                            "34334", "prohibit"], check=True)
            peers = os.path.join(alpha.dir, "config", "peers.json")
            pins = json.load(open(peers))
            off = [os.urandom(32).hex() for _ in range(63)]
            pins += [{"id": i, "public_key": "b" * 64, "name": "off", "paired_at": 1, "last_address": None,
                      "controller": False, "bench": False} for i in off]
            with open(peers + ".new", "w") as out:
                json.dump(pins, out, indent=2)
            os.chmod(peers + ".new", 0o600)
            os.rename(peers + ".new", peers)
            if flooded:
                ids = [x for i in off for x in ("--id", i)]
                forger = forge("--own", *ids, "--at", DEAD, seconds=a.outage + a.watch + 5, rate=1000)
            p.cable("down")
            time.sleep(a.outage)
            start = time.monotonic()
            p.cable("up")
            took = p.in_ns(alpha, "back_within", node, start, a.watch, False, module="forged_return")
            print("ForgedReturn/flood/%s  %s" % ("63_pins_1000_per_s" if flooded else "none",
                                                 "not back within %d s" % a.watch if took is None else
                                                 "paired %.1f s after %g s away" % (took[0], a.outage)), flush=True)
        finally:
            if forger:
                forger.kill()
                forger.wait()
            subprocess.run(["/usr/sbin/ip", "-n", p.TAG + "b", "rule", "del", "to", ALPHA, "ipproto", "tcp", "dport",
                            "34334", "prohibit"], capture_output=True)
            clean(root, agents)


def hide(a, root, path):
    alpha = p.Agent(a.exe, "alpha", root, path, None)
    beta = p.Agent(a.exe, "beta", root, path, None)
    agents = [alpha, beta]
    try:
        node = p.in_ns(alpha, "other_node", 30, module="forged_return")
        for rate, spoof in ((5, False), (20, False), (5, True), (25, True), (100, True)):
            as_beta = ("--spoof", BETA) if spoof else ()
            claim = forge(*as_beta, "--id", node, "--at", BETA, seconds=a.watch + 2, rate=rate / 5)
            others = forge(*as_beta, "--count", "4", seconds=a.watch + 2, rate=rate * 4 / 5)
            time.sleep(1)
            samples, shown = p.in_ns(alpha, "listed_share", node, a.watch, module="forged_return")
            for proc in (claim, others):
                proc.wait()
            after = p.in_ns(alpha, "listed_share", node, 1, module="forged_return")
            print("ForgedReturn/hide/%d_per_s_from_%s  listed in %d of %d samples (%.0f %%), %d of %d in the second "
                  "after" % (rate, "beta" if spoof else "its_own", shown, samples, 100 * shown / max(samples, 1),
                             after[1], after[0]), flush=True)
            time.sleep(5)
    finally:
        clean(root, agents)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("cases", nargs="*", default=["moved", "flood", "hide"])
    ap.add_argument("--outage", type=float, default=60)
    ap.add_argument("--watch", type=int, default=60)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sources", type=int, nargs="+", default=[5, 10, 50], help="voices: how many forged addresses")
    ap.add_argument("--rates", type=int, nargs="+", default=[10, 100], help="voices: packets a second in all")
    ap.add_argument("--logs", help="a directory to keep the agents' standard error in")
    a = ap.parse_args()
    a.exe = os.path.realpath(a.exe)

    def run(root, path):
        for case in a.cases:
            {"moved": moved, "voices": voices, "flood": flood, "hide": hide}[case](a, root, path)

    p.in_namespaces(HOSTS, "forged-return-", run)


if __name__ == "__main__":
    sys.exit(main())
