"""A hostile page for the browser channel: many connections, each sending valid browser
messages bent out of shape (truncated, nested too deep, huge strings, odd ids, wrong member
types, unknown types, binary frames, invalid UTF-8) and ending in every way a page can end:
a close handshake, a dropped socket, a reset, a frame cut off in the middle, a message left
half sent. It reconnects after every close. The WebSocket side is written out by hand on
plain sockets so that frames can be cut and fragmented at will.

usage: hostile_page.py PORT ORIGIN TOKEN SEED CONNECTIONS [WORKERS]
Prints one line "connections C messages M answered A closed_by_agent K" and exits 0; any
protocol surprise (no welcome, no ready, a reply that never comes) raises and exits non-zero.
"""

import base64
import json
import os
import random
import socket
import struct
import sys
import threading

TIMEOUT = 10
NODE = "a" * 64
BASES = [
    {"type": "list_recipes", "id": 1},
    {"type": "list_nodes", "id": 2},
    {"type": "watch_fleet", "id": 3, "vitals": True},
    {"type": "preview", "id": 4, "recipe": "alpha", "settings": {"port": 9000}},
    {"type": "launch_stats", "id": 5, "recipe": "alpha"},
    {"type": "launch_logs", "id": 6, "recipe": "alpha", "lines": 10},
    {"type": "reject_pairing", "id": 7, "node": NODE},
    {"type": "confirm_pairing", "id": 8, "node": NODE, "allow_control": False},
    {"type": "revoke_join_code", "id": 9},
    {"type": "list_recipes", "id": 10, "on": NODE},
]
ODD_IDS = [-1, -4294967296, 1.5, 1e3, 2.0, "7", None, True, 4294967296, 18446744073709551616, [], {}]
WRONG = [[], {}, 5, -2, 0.25, "x", None, True, [1, "a"], {"k": []}]


class Closed(Exception):
    pass


def mask(payload, key):
    n = len(payload)
    if n == 0:
        return b""
    k = int.from_bytes((key * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ k).to_bytes(n, "big")


def frame(opcode, payload, fin=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", b0, 0x80 | 127, n)
    key = os.urandom(4)
    return head + key + mask(payload, key)


class Conn:
    def __init__(self, port, origin):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(
            (
                "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (port, origin, key)).encode()
        )
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("not upgraded: %r" % head[:200])

    def fill(self):
        try:
            chunk = self.s.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            raise Closed()
        self.buf += chunk

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.take(8))[0]
        if b1 & 0x80:
            raise AssertionError("the agent masked a frame")
        return bool(b0 & 0x80), b0 & 0x0F, self.take(n)

    def recv(self):
        """The next message from the agent, its fragments joined: (opcode, payload); Closed
        when the socket ended."""
        fin, op, payload = self.frame()
        while not fin:
            fin, more_op, more = self.frame()
            if more_op >= 8:  # a control frame between fragments
                return more_op, more
            payload += more
        return op, payload

    def send(self, data):
        try:
            self.s.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            raise Closed()

    def close(self):
        self.s.close()

    def reset(self):
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()


def dump(v):
    return json.dumps(v, separators=(",", ":"))


def nested(depth, rng):
    if rng.random() < 0.5:
        return "[" * depth + "]" * depth
    return '{"a":' * depth + "1" + "}" * depth


def long_text(rng):
    alphabet = 'abcXYZ019 "\\/\u00e9\u4e2d\U0001f600\n\t'
    return "".join(rng.choice(alphabet) for _ in range(5000))


def mutate(rng, msg):
    """One malformed (or, now and then, valid) text for `msg`: str or bytes."""
    m = dict(msg)
    keys = [k for k in m if k != "type"]
    kind = rng.randrange(10)
    if kind == 0:  # truncated
        text = dump(m)
        return text[: rng.randrange(len(text))]
    if kind == 1:  # nesting at the limit, one past it, far past it
        depth = rng.choice([127, 128, 500])
        target = rng.choice(keys) if keys else "pad"
        return dump({**m, target: 0}).replace('"%s":0' % target, '"%s":%s' % (target, nested(depth, rng)), 1)
    if kind == 2:  # 5,000-byte strings in a value, a key or the type
        where = rng.randrange(3)
        if where == 0 and keys:
            m[rng.choice(keys)] = long_text(rng)
        elif where == 1:
            m[long_text(rng)] = 1
        else:
            m["type"] = long_text(rng)
        return dump(m)
    if kind == 3:  # odd ids
        m["id"] = rng.choice(ODD_IDS)
        return dump(m)
    if kind == 4 and keys:  # wrong member types
        m[rng.choice(keys)] = rng.choice(WRONG)
        return dump(m)
    if kind == 5:  # unknown types and no type
        choice = rng.randrange(4)
        if choice == 0:
            m["type"] = rng.choice(["frobnicate", "Hello", "", "list-nodes", "welcome", "ready"])
        elif choice == 1:
            m["type"] = rng.choice(WRONG)
        elif choice == 2:
            del m["type"]
        else:
            return rng.choice(["[]", "null", "1", '"hello"', "{}", '{"type":"hello"}'])
        return dump(m)
    if kind == 6:  # invalid UTF-8 in a text frame
        return dump(m).encode()[:-2] + b"\xff\xfe" + b'"}'
    if kind == 7:  # members it does not know, duplicates
        text = dump(m)
        return text[:-1] + ',"extra":{"x":[1,2]},"id":3}'
    if kind == 8:  # not JSON at all
        return rng.choice(["hello", "{", "}", "{\"type\":", "\x00", "{'type':'hello'}", "nul", "1e999999"])
    return dump(m)


def hello_text(token, rng):
    if rng.random() < 0.1:  # a wrong greeting: version, token, types
        return dump({"type": "hello", "protocol_version": rng.choice([3, 5, -4, 4.5, "4"]), "token": token})
    return dump({"type": "hello", "protocol_version": 4, "token": token})


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = self.messages = self.answered = self.closed = 0

    def add(self, connections=0, messages=0, answered=0, closed=0):
        with self.lock:
            self.connections += connections
            self.messages += messages
            self.answered += answered
            self.closed += closed


def closes_after(payload):
    """Whether the agent ends the connection after this reply."""
    try:
        reply = json.loads(payload)
    except ValueError:
        raise AssertionError("the agent sent something that is not JSON: %r" % payload[:200])
    if reply.get("type") != "error" or reply.get("id") is not None:
        return False
    return reply["error"].get("detail") != "already greeted"


def await_reply(c, stats):
    """Reads the reply to one message; True when the agent then closed the connection."""
    op, payload = c.recv()
    while op == 1 and payload.startswith(b'{"type":"fleet_event"'):
        op, payload = c.recv()
    if op == 8:  # the agent closed without a reply (a frame it refused outright)
        stats.add(closed=1)
        return True
    if op != 1:
        raise AssertionError("unexpected frame opcode %d" % op)
    stats.add(answered=1)
    if not closes_after(payload):
        return False
    op, payload = c.recv()
    while op == 1 and payload.startswith(b'{"type":"fleet_event"'):
        op, payload = c.recv()
    if op != 8:
        raise AssertionError("a refusal was not followed by a close frame: %r" % payload[:200])
    stats.add(closed=1)
    return True


def ending(c, rng, stats):
    """Ends a connection still open, in one of the ways a page can."""
    way = rng.randrange(6)
    try:
        if way == 0:  # the close handshake
            c.send(frame(8, b""))
            while c.recv()[0] != 8:
                pass
        elif way == 1:  # a frame cut off in the middle
            payload = dump(BASES[0]).encode() * 4
            c.send(frame(1, payload)[: rng.randrange(2, len(payload))])
        elif way == 2:  # a message left half sent, then a close frame between its fragments
            c.send(frame(1, b'{"type":"list_', fin=False) + frame(8, b""))
            try:
                while c.recv()[0] != 8:
                    pass
            except Closed:
                pass
        elif way == 3:
            c.reset()
            return
        elif way == 4:  # a header that promises more than is sent, reset
            c.send(bytes([0x81, 0xFE, 0x10, 0x00]) + os.urandom(4) + b"xy")
            c.reset()
            return
    except Closed:
        pass
    c.close()


def one_connection(port, origin, token, rng, stats):
    c = Conn(port, origin)
    stats.add(connections=1)
    try:
        op, payload = c.recv()
        if op != 1 or not payload.startswith(b'{"type":"welcome"'):
            raise AssertionError("no welcome: %r" % payload[:200])
        if rng.random() < 0.6:
            c.send(frame(1, hello_text(token, rng).encode()))
            stats.add(messages=1)
            if await_reply(c, stats):
                c.close()
                return
        for _ in range(rng.randint(1, 5)):
            pick = rng.random()
            if pick < 0.08:
                c.send(frame(2, os.urandom(rng.randrange(0, 64))))
            elif pick < 0.12:
                c.send(frame(1, hello_text(token, rng).encode()))
            else:
                text = mutate(rng, rng.choice(BASES))
                c.send(frame(1, text if isinstance(text, bytes) else text.encode()))
            stats.add(messages=1)
            if rng.random() < 0.05:  # gone before the answer
                c.reset()
                return
            if await_reply(c, stats):
                c.close()
                return
        ending(c, rng, stats)
    except Closed:
        c.close()


def worker(port, origin, token, seed, count, stats, errors):
    rng = random.Random(seed)
    try:
        for _ in range(count):
            one_connection(port, origin, token, rng, stats)
    except BaseException as e:  # reported by the main thread
        errors.append(e)


def main():
    port, origin, token, seed, connections = sys.argv[1:6]
    workers = int(sys.argv[6]) if len(sys.argv) > 6 else 6
    port, seed, connections = int(port), int(seed), int(connections)
    stats, errors = Stats(), []
    threads = [
        threading.Thread(target=worker, args=(port, origin, token, seed * 1000 + i,
                                              connections // workers + (i < connections % workers), stats, errors))
        for i in range(workers)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    print("connections %d messages %d answered %d closed_by_agent %d"
          % (stats.connections, stats.messages, stats.answered, stats.closed), flush=True)


if __name__ == "__main__":
    main()
