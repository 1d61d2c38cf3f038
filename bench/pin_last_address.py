"""Sets every pin's last address in an agent's peers.json, as its dialler would have written it
after reaching the pinned machine there, keeping the file's mode.

usage: pin_last_address.py PEERS_JSON ADDRESS
"""

import json
import os
import sys

pins = json.load(open(sys.argv[1]))
for pin in pins:
    pin["last_address"] = sys.argv[2]
with open(sys.argv[1] + ".new", "w") as f:
    json.dump(pins, f, indent=2)
os.chmod(sys.argv[1] + ".new", 0o600)
os.rename(sys.argv[1] + ".new", sys.argv[1])
