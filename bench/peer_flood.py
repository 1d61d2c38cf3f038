"""Hosts on the network holding the peer port with silent connections: ADDRESSES loopback
addresses (127.0.0.2 on), PER connections each, every one reopened as soon as the agent
closes it, for SECONDS. Prints how many connections were opened and how many a second.

usage: peer_flood.py PORT ADDRESSES PER SECONDS
"""

import selectors
import socket
import sys
import time


def main():
    port, addresses, per, seconds = (int(a) for a in sys.argv[1:5])
    sel = selectors.DefaultSelector()
    opened = 0

    def open_one(source):
        nonlocal opened
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ, source)
        opened += 1

    for a in range(addresses):
        for _ in range(per):
            open_one("127.0.0.%d" % (a + 2))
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
