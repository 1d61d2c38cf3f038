"""Forges agents' mDNS announcements, as anyone on the link can: one response packet per
instance, with its pointer, service, text and address records, sent to the mDNS group from
port 5353 of each source address given (which must be this host's), or as if from another
machine's address (a raw socket: needs root).

usage: forge_beacons.py [options]
  --source IP       send from this address (repeatable: the packets are dealt out in turn)
  --spoof IP        send as if from this address instead, out of the first source's interface
  --id HEX          the node id each instance names (repeatable, dealt out in turn); without
                    one, every instance names a made-up id of its own
  --own             name each instance as the named node names its own ("corvane-" and the
                    id's first 16 hex digits); otherwise the instance names are made up
  --at IP           the address each instance announces, IPv4 or IPv6 (default: the source)
  --port N          the port each instance announces (default 34334)
  --count N         instances per round (default: one per id, else 1)
  --rate N          packets per second (default: as fast as it can)
  --seconds S       repeat rounds for this long (default: one round)
  --ttl N           the records' lifetime (default 4294967295)
Prints "sent N" when done.
"""

import argparse
import hashlib
import socket
import struct
import sys
import time

TYPE = "_corvanectl._tcp.local."


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, data, flush=False):
    klass = 1 | (0x8000 if flush else 0)
    return name(owner) + struct.pack("!HHIH", rtype, klass, ttl, len(data)) + data


def address(host, ttl, at):
    if ":" in at:
        return record(host, 28, ttl, socket.inet_pton(socket.AF_INET6, at), True)
    return record(host, 1, ttl, socket.inet_aton(at), True)


def packet(instance, node_id, at, port, ttl):
    full = f"{instance}.{TYPE}"
    host = f"{instance}.local."
    txt = b"".join(bytes([len(s)]) + s for s in
                   (f"id={node_id}".encode(), b"name=forged", b"cl=1", b"gpu="))
    answers = [
        record(TYPE, 12, ttl, name(full)),
        record(full, 33, ttl, struct.pack("!HHH", 0, 0, port) + name(host), True),
        record(full, 16, ttl, txt, True),
        address(host, ttl, at),
    ]
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers)


def spoofed(src, payload):
    """`payload` in a UDP datagram from `src`:5353 to the mDNS group, under an IPv4 header
    (the kernel fills in the header's checksum; the UDP checksum is left out, as IPv4 allows)."""
    udp = struct.pack("!HHHH", 5353, 5353, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 255, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), socket.inet_aton("224.0.0.251"))
    return header + udp


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", action="append", required=True)
    p.add_argument("--spoof")
    p.add_argument("--id", action="append", default=[])
    p.add_argument("--own", action="store_true")
    p.add_argument("--at")
    p.add_argument("--port", type=int, default=34334)
    p.add_argument("--count", type=int)
    p.add_argument("--rate", type=float)
    p.add_argument("--seconds", type=float, default=0)
    p.add_argument("--ttl", type=int, default=4294967295)
    a = p.parse_args()

    socks = []
    for src in a.source:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
        s.bind((src, 5353))
        socks.append((src, s))
    if a.spoof:
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        raw.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.source[0]))
        socks = [(a.spoof, raw)]

    count = a.count or max(len(a.id), 1)
    made = []
    for i in range(count):
        if a.id:
            node_id = a.id[i % len(a.id)]
        else:
            node_id = hashlib.sha256(f"forged {i} {time.time()}".encode()).hexdigest()
        instance = f"corvane-{node_id[:16]}" if a.own else f"forged-{i}-{node_id[:8]}"
        made.append((instance, node_id))

    gap = 1.0 / a.rate if a.rate else 0
    sent = 0
    start = time.monotonic()
    while True:
        for instance, node_id in made:
            src, s = socks[sent % len(socks)]
            data = packet(instance, node_id, a.at or src, a.port, a.ttl)
            if a.spoof:
                data = spoofed(src, data)
            s.sendto(data, ("224.0.0.251", 5353))
            sent += 1
            if gap:
                wait = start + sent * gap - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        if time.monotonic() - start >= a.seconds:
            break
    print(f"sent {sent}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
