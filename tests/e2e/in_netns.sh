#!/bin/sh
# Runs a command inside a private network namespace whose only interface is
# its own loopback, so nothing the program sends can leave it. A private
# mount namespace gives it an empty /tmp and /run/user of its own, where the
# program keeps its single-instance lock: runs side by side do not see each
# other's lock, nor that of a real instance of the same user.
# Exit status 77 (reported as skipped) when user namespaces are not allowed.
if ! unshare -rnm sh -c 'mount -t tmpfs tmpfs /tmp' 2>/dev/null; then
  echo "SKIP: unshare -rnm with a private /tmp is not permitted here" >&2
  exit 77
fi
exec unshare -rnm sh -c '
  ip link set lo up &&
  mount -t tmpfs -o mode=1777 tmpfs /tmp &&
  { [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs /run/user; } &&
  exec "$0" "$@"' "$@"
