"""Multicast DNS flood for bench/mdns_flood.sh: hostile responses sent to the mDNS group
from the mDNS port, out of one interface, at a steady rate for a while.

  chain   each record's name (and its pointer's target) is a compression pointer at the end
          of a long chain of pointers, each pointing at the one before: every name costs
          thousands of jumps to read, unless a pointer landing on a pointer is refused.
  steps   a label before each pointer, so that no pointer lands on another, and few enough
          records to pass the count of entries: names of the longest length, each reached
          through one pointer, read until the packet's steps run out.
  query   not responses but the question a browser asks, for the agents' pointer records:
          every one is a question the agent could answer.

Usage: mdns_flood.py <kind> <source address> <packets per second> <seconds> [port]
"""
import socket
import struct
import sys
import time

MAX_PACKET = 9000


def header(answers):
    return struct.pack("!HHHHHH", 0, 0x8400, 0, answers, 0, 0)


def pointer(at):
    return struct.pack("!H", 0xC000 | at)


def chain_packet(labelled, most_records):
    # Record 0 holds the chain as opaque data; the others point at its end, twice each.
    body = bytearray()
    start = 12 + 3 + 10  # header, the name "a", the record's fixed fields
    step = 4 if labelled else 2
    links = 2200 if not labelled else 126
    chain = bytearray()
    previous = 12
    for _ in range(links):
        at = start + len(chain)
        if labelled:
            chain += b"\x01a"
        chain += pointer(previous)
        previous = at
    body += b"\x01a\x00" + struct.pack("!HHIH", 0xFF00, 1, 120, len(chain)) + chain
    end = previous
    record = pointer(end) + struct.pack("!HHIH", 12, 1, 120, 2) + pointer(end)
    count = min((MAX_PACKET - 12 - len(body)) // len(record), most_records)
    body += record * count
    return bytes(header(1 + count) + body)


def query_packet():
    name = b"".join(bytes([len(l)]) + l for l in (b"_corvanectl", b"_tcp", b"local")) + b"\x00"
    return struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 1)


def send_steadily(send, rate, seconds):
    """Calls `send` `rate` times a second for `seconds`; how many times it did."""
    begin = time.monotonic()
    sent = 0
    while True:
        now = time.monotonic() - begin
        if now >= seconds:
            break
        due = int(now * rate)
        while sent < due:
            send()
            sent += 1
        time.sleep(0.001)
    return sent


def main():
    kind, source, rate, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 5353
    if kind not in ("chain", "steps", "query"):
        sys.exit(f"mdns_flood: no flood of kind {kind!r}; chain, steps or query")
    if kind == "query":
        packet = query_packet()
    else:
        packet = chain_packet(kind == "steps", 127 if kind == "steps" else 0xFFFF)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    # Looped back to this machine's members of the group on that interface, as a
    # neighbour's packets would arrive (a packet from an address of its own is refused).
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.bind((source, port))
    group = ("224.0.0.251", port)
    sent = send_steadily(lambda: s.sendto(packet, group), rate, seconds)
    print(f"sent {sent} packets of {len(packet)} bytes in {seconds:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
