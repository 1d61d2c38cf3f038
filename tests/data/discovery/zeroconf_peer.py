"""A python-zeroconf peer for the discovery tests, run inside a network namespace.

Registers its own _corvanectl._tcp service, resolves the instance named on the command line
and reports it line by line, tells the test it is done by creating a file, then waits for
that instance's withdrawal. Every wait is bounded; it always unregisters and closes.

usage: zeroconf_peer.py INSTANCE DONE_FILE OWN_ID OWN_ADDRESS
"""

import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_corvanectl._tcp.local."


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def main():
    want, done_file, own_id, own_address = sys.argv[1:5]
    deadline = time.monotonic() + 25
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        TYPE,
        "python-peer." + TYPE,
        addresses=[socket.inet_aton(own_address)],
        port=5555,
        properties={"id": own_id, "name": "python peer", "cl": "0", "gpu": ""},
        server="python-peer.local.",
    )
    changes = []
    lines = []
    try:
        zc.register_service(info)
        ServiceBrowser(zc, TYPE, handlers=[lambda zeroconf, service_type, name, state_change: changes.append((name, state_change))])
        got = None
        while got is None and time.monotonic() < deadline:
            got = zc.get_service_info(TYPE, want, timeout=1000)
        if got is None:
            lines.append("unresolved")
        else:
            lines.append("instance " + got.name)
            lines.append("host " + got.server)
            lines.append("port %d" % got.port)
            lines.append("addresses " + " ".join(sorted(got.parsed_addresses())))
            lines.append("txt " + " ".join(txt_strings(got.text)))
        with open(done_file, "w") as f:
            f.write("done\n")
        removed = False
        while not removed and time.monotonic() < deadline:
            removed = any(n == want and s is ServiceStateChange.Removed for n, s in changes)
            time.sleep(0.1)
        lines.append("removed" if removed else "still there")
    finally:
        zc.unregister_service(info)
        zc.close()
    print("\n".join(lines))


main()
