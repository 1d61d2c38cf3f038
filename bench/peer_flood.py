"""Hosts on the network holding the peer port with silent connections: ADDRESSES loopback
addresses (127.0.0.2 on), PER connections each, every one reopened as soon as the agent
closes it, for SECONDS. Prints how many connections were opened and how many a second.
Given a TARGET, the connections go there, from the ADDRESSES SOURCEs given, in place of
loopback.

usage: peer_flood.py PORT ADDRESSES PER SECONDS [TARGET SOURCE...]
"""

import selectors
import socket
import sys
import time


def main():
    port, addresses, per, seconds = (int(a) for a in sys.argv[1:5])
    target = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    sources = sys.argv[6:6 + addresses] if len(sys.argv) > 5 else ["127.0.0.%d" % (a + 2) for a in range(addresses)]
    sel = selectors.DefaultSelector()
    opened = 0

    def open_one(source):
        nonlocal opened
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        try:
            s.connect((target, port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ, source)
        opened += 1

    for source in sources:
        for _ in range(per):
            open_one(source)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(1)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                open_one(key.data)
    print("opened %d connections, %.0f a second" % (opened, opened / seconds))


if __name__ == "__main__":
    main()
