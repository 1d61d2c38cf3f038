"""Pages that visit as a browser's do: each connects, reads the welcome, greets with the
token, reads the ready and closes with a close handshake.

usage: greeted_pages.py PORT ORIGIN TOKEN COUNT
Runs COUNT visits one after the other and prints "pages P"; exits non-zero when a visit is
not welcomed or not greeted.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_page import Closed, Conn, frame  # noqa: E402


def visit(port, origin, token):
    c = Conn(port, origin)
    op, payload = c.recv()
    if op != 1 or json.loads(payload)["type"] != "welcome":
        raise AssertionError("no welcome: %r" % payload[:200])
    c.send(frame(0x1, json.dumps({"type": "hello", "protocol_version": 4, "token": token}).encode()))
    op, payload = c.recv()
    if op != 1 or json.loads(payload)["type"] != "ready":
        raise AssertionError("no ready: %r" % payload[:200])
    c.send(frame(0x8, b"\x03\xe8"))
    try:
        while c.recv()[0] != 0x8:
            pass
    except Closed:
        pass
    c.close()


def main():
    port, origin, token, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    for _ in range(count):
        visit(port, origin, token)
    # One write: the benchmark runs many of these into one pipe, and a line written in two
    # parts can be cut by another's.
    os.write(1, b"pages %d\n" % count)


if __name__ == "__main__":
    main()
