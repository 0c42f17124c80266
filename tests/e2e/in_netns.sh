#!/bin/sh
# Runs a command inside a private network namespace whose only interface is
# its own loopback, so nothing the program sends can leave it.
# Exit status 77 (reported as skipped) when user namespaces are not allowed.
if ! unshare -rn true 2>/dev/null; then
  echo "SKIP: unshare -rn is not permitted here" >&2
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
