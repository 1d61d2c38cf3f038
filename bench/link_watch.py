"""Helpers of bench/link_watch.sh, each run in the network namespace it concerns.

  forge <count>         unicasts <count> made-up RTM_NEWLINK messages (each a link of its own,
                        up and carrying) to the route netlink socket that listens to the link
                        and address groups here (the agent's link watch), in datagrams of 256
  listen <iface> <s>    prints the time of each mDNS announcement heard on <iface> for <s>
                        seconds: a response whose answers carry a service record
"""
import socket
import struct
import sys
import time

RTM_NEWLINK = 16
IFF_UP, IFF_RUNNING = 0x1, 0x40


def watch_port():
    with open("/proc/net/netlink") as table:
        next(table)
        for line in table:
            f = line.split()
            if f[1] == "0" and f[3] == "00000111":
                return int(f[2])
    sys.exit("link_watch: no route netlink socket listens to the link groups here")


def forge(count):
    port = watch_port()
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.bind((0, 0))
    batch = bytearray()
    for n in range(count):
        # struct ifinfomsg: family, pad, type, index, flags, change
        body = struct.pack("=BxHiII", 0, 1, 100000 + n, IFF_UP | IFF_RUNNING, 0xFFFFFFFF)
        batch += struct.pack("=IHHII", 16 + len(body), RTM_NEWLINK, 0, n, 0) + body
        if (n + 1) % 256 == 0 or n + 1 == count:
            s.sendto(bytes(batch), (port, 0))
            batch = bytearray()
    print(f"forged {count} links to port {port}", file=sys.stderr)


def skip_name(p, at):
    while True:
        n = p[at]
        if n == 0:
            return at + 1
        if n & 0xC0 == 0xC0:
            return at + 2
        at += 1 + n


def announces(p):
    if len(p) < 12 or not p[2] & 0x80:
        return False
    qd, an = struct.unpack("!HH", p[4:8])
    at = 12
    try:
        for _ in range(qd):
            at = skip_name(p, at) + 4
        for _ in range(an):
            at = skip_name(p, at)
            rtype, _, _, length = struct.unpack("!HHIH", p[at:at + 10])
            if rtype == 33:
                return True
            at += 10 + length
    except (IndexError, struct.error):
        return False
    return False


def listen(iface, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    index = socket.if_nametoindex(iface)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("=4s4si", socket.inet_aton("224.0.0.251"),
                                                                        socket.inet_aton("0.0.0.0"), index))
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            p = s.recv(9000)
        except socket.timeout:
            continue
        if announces(p):
            print(f"{time.monotonic():.3f}", flush=True)


def main():
    if sys.argv[1] == "forge":
        forge(int(sys.argv[2]))
    elif sys.argv[1] == "listen":
        listen(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
