# Sourced first, with no arguments, by a measuring script that runs in a network namespace of
# its own: outside one, runs the script again under `unshare -n` with the same arguments (root
# only; skipped with a message otherwise).
if [ -z "${CORVANECTL_OWN_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "$(basename "$0" .sh): needs root for a network namespace of its own; skipped" >&2
    exit 0
  fi
  CORVANECTL_OWN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
