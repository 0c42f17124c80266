#!/bin/sh
# Runs a command inside a private network namespace whose only interface is
# its own loopback, so nothing the program sends can leave it. A private
# mount namespace gives it empty folders of its own where the program keeps
# its single-instance lock (/run/user and the fallback folder under /tmp):
# runs side by side do not see each other's lock, nor that of a real
# instance of the same user. /tmp itself stays as it is, since the checkout
# and the build may live there.
# Exit status 77 (reported as skipped) when user namespaces are not allowed.
if ! unshare -rnm sh -c 'mount -t tmpfs tmpfs /tmp' 2>/dev/null; then
  echo "SKIP: unshare -rnm with a private mount is not permitted here" >&2
  exit 77
fi
exec unshare -rnm sh -c '
  lock_dir="/tmp/com.vortan.cirrolux-server-$(id -u)" &&
  ip link set lo up &&
  mkdir -p -m 700 "$lock_dir" &&
  mount -t tmpfs -o mode=700 tmpfs "$lock_dir" &&
  { [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs /run/user; } &&
  exec "$0" "$@"' "$@"
