# Sourced by the forged-announcement scripts, run in a network namespace of their own
# (unshare -n): a second namespace, $ns, stands for another host on the link, joined to this
# one by a veth pair (fa here at 10.77.0.1/16, fb there), with each address of the array
# `forger_ips` on fb. `in_forger CMD…` runs a command there; `forge ARGS…` runs the forger
# (tests/data/discovery/forge_beacons.py) there. `forger_cleanup` removes the namespace.
forger="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/data/discovery/forge_beacons.py"
ns="cvforger$$"
forger_cleanup() { ip netns del "$ns" 2>/dev/null || true; }
ip netns add "$ns"
ip link set lo up
ip -n "$ns" link set lo up
ip link add fa type veth peer name fb netns "$ns"
ip addr add 10.77.0.1/16 dev fa
for a in "${forger_ips[@]}"; do ip -n "$ns" addr add "$a/16" dev fb; done
ip link set fa up
ip -n "$ns" link set fb up
in_forger() { ip netns exec "$ns" "$@"; }
forge() { in_forger /usr/bin/python3 "$forger" "$@"; }
