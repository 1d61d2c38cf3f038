"""A page that is refused and then breaks the WebSocket protocol while the agent closes: it
sends text that is not JSON, reads the `invalid_message` error that ends its session, and
then, before the agent's close frame is answered, sends one more frame that is itself a
protocol error (KIND: `utf8`, invalid UTF-8 in a text frame; `opcode`, a reserved opcode;
`big`, a message over 64 KiB). Then it acts as a browser does: it answers the agent's close
frame with its own and drops the socket.

usage: bad_close.py PORT ORIGIN KIND[,KIND...] COUNT
Runs COUNT connections, taking the kinds in turn, and prints "connections C ended E": E of
them got the agent's close frame or its end of the socket within 5 s; exits non-zero when
the agent does not refuse as expected.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_page import Closed, Conn, frame  # noqa: E402

BREAKS = {
    "utf8": lambda: frame(0x1, b'{"type":"\xff\xfe"}'),
    "opcode": lambda: frame(0x3, b"{}"),
    "big": lambda: frame(0x1, b"x" * (64 * 1024 + 1)),
}


def once(port, origin, kind):
    c = Conn(port, origin)
    op, payload = c.recv()
    if op != 1 or json.loads(payload)["type"] != "welcome":
        raise AssertionError("no welcome: %r" % payload[:200])
    c.send(frame(0x1, b"{"))
    op, payload = c.recv()
    if op != 1 or b'"invalid_message"' not in payload:
        raise AssertionError("not refused: %r" % payload[:200])
    c.s.settimeout(5)
    try:
        c.send(BREAKS[kind]())
        while True:
            op, _ = c.recv()
            if op == 8:
                c.send(frame(0x8, b""))
                return True
    except Closed:
        return True
    except TimeoutError:
        return False
    finally:
        c.close()


def main():
    port, origin, kinds, count = int(sys.argv[1]), sys.argv[2], sys.argv[3].split(","), int(sys.argv[4])
    ended = sum(once(port, origin, kinds[i % len(kinds)]) for i in range(count))
    # One write: the benchmark runs many of these into one pipe, and a line written in two
    # parts can be cut by another's.
    os.write(1, b"connections %d ended %d\n" % (count, ended))


if __name__ == "__main__":
    main()
