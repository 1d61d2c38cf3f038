"""Hosts on the network holding the peer port with silent connections: ADDRESSES loopback
addresses (127.0.0.2 on), PER connections each, every one reopened as soon as the agent
closes it, for SECONDS (or until a TERM). Prints how many connections were opened and how many a second.
Given a TARGET, the connections go there, from the ADDRESSES SOURCEs given, in place of
loopback. With --hello, each connection opens with one TLS 1.3 ClientHello, made once at the
start and replayed on every connection (no cryptography per connection), and then stalls.

usage: peer_flood.py [--hello] PORT ADDRESSES PER SECONDS [TARGET SOURCE...]
"""

import selectors
import signal
import socket
import ssl
import sys
import time


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    out = ssl.MemoryBIO()
    tls = ctx.wrap_bio(ssl.MemoryBIO(), out)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def main():
    args = sys.argv[1:]
    opening = b""
    if args and args[0] == "--hello":
        opening = client_hello()
        args = args[1:]
    port, addresses, per, seconds = (int(a) for a in args[0:4])
    target = args[4] if len(args) > 4 else "127.0.0.1"
    sources = args[5:5 + addresses] if len(args) > 4 else ["127.0.0.%d" % (a + 2) for a in range(addresses)]
    sel = selectors.DefaultSelector()
    opened = 0
    pending = []  # sources whose connection could not be opened a moment ago

    def open_one(source):
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect((target, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            pending.append(source)
            return
        if opening:
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, source)
        else:
            sel.register(s, selectors.EVENT_READ, source)
        opened += 1

    for source in sources:
        for _ in range(per):
            open_one(source)
    stopped = []  # a TERM ends the flood early, still counted
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end and not stopped:
        retry, pending[:] = pending[:], []
        for source in retry:
            open_one(source)
        for key, events in sel.select(timeout=0.1):
            s = key.fileobj
            if events == selectors.EVENT_WRITE:
                try:
                    s.send(opening)
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ, key.data)
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                open_one(key.data)
    took = time.monotonic() - start
    print("opened %d connections, %.0f a second" % (opened, opened / took))


if __name__ == "__main__":
    main()
