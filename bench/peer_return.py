#!/usr/bin/python3
"""How long a paired machine whose cable was out stays "unreachable" once it is plugged back.

Two real agents (`agent run`, discovery on, a fake docker) in network namespaces of their own,
joined by a bridge in a third, paired through the real ceremony. Beta's cable (its end at the
bridge) is pulled for OUTAGE seconds and plugged back; each agent's page, subscribed to the
fleet beforehand, is timed from the plug to the `node_changed` that shows the other paired.
A long outage is simulated by shortening the dialler's pauses (--pauses FIRST,LONGEST, whole
seconds, as CORVANECTL_DIAL_PAUSES): an outage longer than the longest pause leaves both
ends in it, as a 15-minute one does with the real pauses. Needs root and Debian's
python3-websockets; every namespace it makes is deleted at its end.

usage: peer_return.py CORVANECTL OUTAGE_S [--pauses F,L] [--runs N]
prints one line per run: "back after Xs: alpha A s, beta B s"
"""

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import websockets

ORIGIN = "https://app.corvanectl.dev"
TAG = "cvr%d" % (os.getpid() % 100000)
NET = "10.196.0."


def ip(*args):
    subprocess.run(["/usr/sbin/ip", *args], check=True, capture_output=True)


def namespaces(hosts=("a", "b")):
    """A namespace for each of `hosts` (the i-th at NET + i) on a bridge in namespace "h"."""
    for n in (*hosts, "h"):
        ip("netns", "add", TAG + n)
        ip("-n", TAG + n, "link", "set", "lo", "up")
    ip("-n", TAG + "h", "link", "add", "br0", "type", "bridge")
    ip("-n", TAG + "h", "link", "set", "br0", "up")
    for i, n in enumerate(hosts, start=1):
        inside, outside = TAG + n + "n", TAG + n + "h"
        ip("link", "add", inside, "netns", TAG + n, "type", "veth", "peer", "name", outside, "netns", TAG + "h")
        ip("-n", TAG + "h", "link", "set", outside, "master", "br0")
        ip("-n", TAG + "h", "link", "set", outside, "up")
        ip("-n", TAG + n, "addr", "add", NET + "%d/24" % i, "dev", inside)
        ip("-n", TAG + n, "link", "set", inside, "up")


def remove_namespaces(hosts=("a", "b")):
    for n in (*hosts, "h"):
        subprocess.run(["/usr/sbin/ip", "netns", "del", TAG + n], capture_output=True)


def in_namespaces(hosts, prefix, run):
    """Makes the namespaces of `hosts` and the fake tools in a scratch directory, calls
    `run(root, path)`, and removes them all however it ends."""
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        namespaces(hosts)
        run(root, fake_tools(root))
    finally:
        remove_namespaces(hosts)
        shutil.rmtree(root, ignore_errors=True)


def cable(state):
    ip("-n", TAG + "h", "link", "set", TAG + "bh", state)


def fake_tools(root):
    """A fake docker and nvidia-smi under `root`; the PATH that finds them first."""
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "docker"), "w") as f:
        f.write('#!/bin/sh\n[ "$1" = info ] && { echo 24.0.7; exit 0; }\n[ "$1" = ps ] && exit 0\nexit 1\n')
    with open(os.path.join(bin_dir, "nvidia-smi"), "w") as f:
        f.write("#!/bin/sh\nexit 9\n")
    for f in ("docker", "nvidia-smi"):
        os.chmod(os.path.join(bin_dir, f), 0o755)
    return bin_dir + ":/bin:/usr/bin"


class Agent:
    def __init__(self, exe, name, root, path, pauses, options=()):
        self.exe, self.name, self.ns = exe, name, TAG + name[0]
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "config"), mode=0o700)
        self.env = {"CORVANECTL_CONFIG_DIR": os.path.join(self.dir, "config"), "HOME": os.path.join(self.dir, "home"),
                    "PATH": path, "LANG": "C.UTF-8"}
        if pauses:
            self.env["CORVANECTL_DIAL_PAUSES"] = pauses
        self.err = os.path.join(self.dir, "agent.err")
        with open(self.err, "w") as err:
            self.proc = subprocess.Popen(["/usr/sbin/ip", "netns", "exec", self.ns, exe, "agent", "run", *options],
                                         env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(2000):
            if "peer channel on" in open(self.err).read():
                break
            time.sleep(0.01)
        else:
            raise SystemExit(name + " did not start: " + open(self.err).read())
        self.token = open(os.path.join(self.dir, "config", "browser.token")).read().strip()

    def run(self, *args, stdin=None):
        return subprocess.run(["/usr/sbin/ip", "netns", "exec", self.ns, self.exe, *args], env=self.env,
                              input=stdin, capture_output=True, text=True, timeout=60)


def stop_all(agents):
    """Stops the agents together (ctrl-c), killing any that does not end within 30 s."""
    for ag in agents:
        ag.proc.send_signal(2)
    for ag in agents:
        try:
            ag.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            ag.proc.kill()
            ag.proc.wait()


def in_ns(agent, coroutine_fn, *args, module="peer_return"):
    """Runs a page coroutine (of `module`, beside this file) inside the agent's namespace: a
    child python for each call."""
    code = "import sys, asyncio, json; sys.path.insert(0, %r); import %s as p; print(json.dumps(" \
           "asyncio.run(p.%s(*json.loads(sys.argv[1])))))" % (os.path.dirname(os.path.abspath(__file__)), module,
                                                              coroutine_fn)
    out = subprocess.run(["/usr/sbin/ip", "netns", "exec", agent.ns, "/usr/bin/python3", "-c", code,
                          json.dumps([agent.token, *args])], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout)


async def greeted(token):
    ws = await websockets.connect("ws://127.0.0.1:34333/ws", origin=ORIGIN, max_size=None, compression=None)
    await ws.recv()
    await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
    await ws.recv()
    return ws


async def mint(token, allow_control=False):
    ws = await greeted(token)
    await ws.send('{"type":"mint_join_code","id":1,"allow_control":%s}' % ("true" if allow_control else "false"))
    while True:
        msg = json.loads(await ws.recv())
        if msg.get("id") == 1:
            return msg["code"]


async def paired_within(token, seconds):
    """Whether the page lists another machine as paired within `seconds`."""
    ws = await greeted(token)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        await ws.send('{"type":"list_nodes","id":2}')
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("id") == 2:
                break
        if any(not n["is_local"] and n["pairing"] == "paired" for n in msg["nodes"]):
            return True
        await asyncio.sleep(0.5)
    return False


async def watch_until_paired(token, ready, go):
    """Subscribes, tells `ready`, and gives the time from the plug (`go`, written by the
    caller as a monotonic instant) to the event that shows another machine paired."""
    ws = await greeted(token)
    await ws.send('{"type":"watch_fleet","id":3,"vitals":false}')
    open(ready, "w").close()
    while True:
        msg = json.loads(await ws.recv())
        if msg.get("type") != "fleet_event" or msg["event"].get("change") != "node_changed":
            continue
        node = msg["event"]["node"]
        if not node["is_local"] and node["pairing"] == "paired":
            seen = time.monotonic()
            while not os.path.exists(go):
                await asyncio.sleep(0.01)
            return seen - float(open(go).read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("outage", type=float)
    ap.add_argument("--pauses")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="peer-return-")
    agents = []
    try:
        namespaces()
        path = fake_tools(root)
        alpha = Agent(a.exe, "alpha", root, path, a.pauses)
        agents.append(alpha)
        beta = Agent(a.exe, "beta", root, path, a.pauses)
        agents.append(beta)
        code = in_ns(alpha, "mint")
        added = beta.run("peer", "add", NET + "1", "--code", code, stdin="y\n")
        if added.returncode != 0:
            raise SystemExit("pairing failed: " + added.stdout + added.stderr)
        for ag in (alpha, beta):
            if not in_ns(ag, "paired_within", 60):
                raise SystemExit(ag.name + " never listed the other as paired")
        for run in range(a.runs):
            cable("down")
            time.sleep(a.outage)
            marks = {ag.name: (os.path.join(root, "ready-%s-%d" % (ag.name, run)), os.path.join(root, "go-%d" % run))
                     for ag in (alpha, beta)}
            watchers = {}
            for ag in (alpha, beta):
                ready, go = marks[ag.name]
                watchers[ag.name] = {}
                t = threading.Thread(target=lambda ag=ag, ready=ready, go=go:
                                     watchers[ag.name].update(back=in_ns(ag, "watch_until_paired", ready, go)))
                t.start()
                watchers[ag.name]["thread"] = t
            while not all(os.path.exists(marks[n][0]) for n in marks):
                time.sleep(0.01)
            go = marks["alpha"][1]
            with open(go + ".tmp", "w") as f:
                f.write(repr(time.monotonic()))
            cable("up")
            os.rename(go + ".tmp", go)
            for w in watchers.values():
                w["thread"].join()
            print("back after %gs: alpha %.1f s, beta %.1f s" % (a.outage, watchers["alpha"]["back"],
                                                                 watchers["beta"]["back"]), flush=True)
            time.sleep(10)
    finally:
        stop_all(agents)
        remove_namespaces()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
