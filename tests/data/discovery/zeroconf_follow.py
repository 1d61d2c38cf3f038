"""Follows one instance's addresses as a python-zeroconf browser holds them, run inside a
network namespace for the discovery tests.

Waits until the instance resolves (to OLD among its addresses, when OLD is not "-"), then
creates READY_FILE and waits for GO_FILE; from then on reads what its cache holds for the
instance (asking the network only for what it lacks) until the addresses are exactly NEW.
Prints "resolved ADDRESSES after SECONDS" (counted from GO_FILE) and exits 0, or prints what it
last held and exits 1 once LIMIT seconds have passed. Every wait is bounded; it always closes.

usage: zeroconf_follow.py INSTANCE OLD NEW READY_FILE GO_FILE LIMIT
"""

import os
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, Zeroconf

TYPE = "_corvanectl._tcp.local."


def addresses(zc, instance):
    info = zc.get_service_info(TYPE, instance, timeout=300)
    return sorted(info.parsed_addresses()) if info else []


def main():
    instance, old, new, ready_file, go_file, limit = sys.argv[1:7]
    limit = float(limit)
    deadline = time.monotonic() + 3 * limit
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    try:
        # A browser keeps the instance's records in the cache, refreshed as they are heard.
        ServiceBrowser(zc, TYPE, handlers=[lambda **_: None])
        held = addresses(zc, instance) if old != "-" else []
        while old != "-" and old not in held and time.monotonic() < deadline:
            time.sleep(0.2)
            held = addresses(zc, instance)
        if old != "-" and old not in held:
            print("never resolved to %s: %s" % (old, " ".join(held)))
            return 1
        with open(ready_file, "w") as f:
            f.write("ready\n")
        while not os.path.exists(go_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        went = time.monotonic()
        while time.monotonic() - went < limit:
            held = addresses(zc, instance)
            if held == [new]:
                print("resolved %s after %.2f" % (new, time.monotonic() - went))
                return 0
            time.sleep(0.1)
        print("still held %s after %.0f s" % (" ".join(held) or "nothing", limit))
        return 1
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
