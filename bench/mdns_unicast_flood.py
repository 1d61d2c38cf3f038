"""Unicast-answer flood for bench/mdns_unicast_flood.sh: the two sides of one run.

  forge   queries for the agents' pointer records sent to the mDNS group out of an interface
          at a steady rate, from the source address and port given, written by hand (a raw
          socket), so that the source may be any address at all: "qu" asks for a unicast
          answer from the mDNS port, "legacy" asks as an ordinary resolver, from another port.
  count   on a switch's ports, what the machines behind them send (the frames entering the
          switch there): every mDNS response, unicast (by destination) and multicast, and all
          IP bytes.

Usage: mdns_unicast_flood.py forge <source> <port> <qu|legacy> <interface> <packets/s> <seconds>
       mdns_unicast_flood.py count <seconds> <interface>...
"""
import select
import socket
import struct
import sys
import time

from mdns_flood import send_steadily

SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23
ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
GROUP = "224.0.0.251"


def query(qu, ident):
    name = b"".join(bytes([len(l)]) + l for l in (b"_corvanectl", b"_tcp", b"local")) + b"\x00"
    return struct.pack("!HHHHHH", ident, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 0x8001 if qu else 1)


def datagram(source, sport, payload):
    udp = struct.pack("!HHHH", sport, 5353, 8 + len(payload), 0) + payload
    # The kernel fills in the header's checksum and identification.
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 255, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton(GROUP))
    return ip + udp


def forge(source, sport, kind, iface, rate, seconds):
    packet = datagram(source, sport, query(kind == "qu", 0 if kind == "qu" else 0x4242))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("4s4si", b"\0" * 4, b"\0" * 4,
                                                                          socket.if_nametoindex(iface)))
    sent = send_steadily(lambda: s.sendto(packet, (GROUP, 0)), rate, seconds)
    print(f"sent {sent} {len(packet)}")


def count(seconds, ifaces):
    socks = []
    for name in ifaces:
        # Every protocol: a switch's port hands its frames to the switch before any tap for IP
        # alone sees them.
        s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        s.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        s.bind((name, 0))
        socks.append(s)
    unicast = multicast = unicast_bytes = all_bytes = 0
    targets = {}
    until = time.monotonic() + seconds
    while (left := until - time.monotonic()) > 0:
        ready, _, _ = select.select(socks, [], [], left)
        for s in ready:
            p, at = s.recvfrom(65536)
            if at[1] != ETH_P_IP or len(p) < 20:
                continue
            all_bytes += len(p)
            ihl = (p[0] & 15) * 4
            if p[9] != socket.IPPROTO_UDP or len(p) < ihl + 12:
                continue
            sport = struct.unpack("!H", p[ihl:ihl + 2])[0]
            flags = struct.unpack("!H", p[ihl + 10:ihl + 12])[0]
            if sport != 5353 or not flags & 0x8000:
                continue
            dst = socket.inet_ntoa(p[16:20])
            if dst == GROUP:
                multicast += 1
            else:
                unicast += 1
                unicast_bytes += len(p)
                targets[dst] = targets.get(dst, 0) + 1
    where = ",".join(f"{k}:{v}" for k, v in sorted(targets.items())) or "-"
    print(f"unicast {unicast} {unicast_bytes} multicast {multicast} bytes {all_bytes} to {where}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "forge" and len(sys.argv) == 8:
        forge(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6]), float(sys.argv[7]))
    elif len(sys.argv) > 3 and sys.argv[1] == "count":
        count(float(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
