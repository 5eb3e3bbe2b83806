#!/bin/sh
# Runs one black-box suite as it runs on a freshly installed machine: as root, in a private
# mount namespace with empty file systems over the machine's own state that a program under
# test could read (what the machine's Nix store and profiles hold, the data partition's mount
# point, the logs). A developer's machine with a /nix of its own, or leftovers of earlier runs,
# then behaves like a new one. /nix itself stays what it is, a plain directory or nothing, and
# not a mount point: the programs treat a mount there as the live store. Without root (or
# unshare) the suite runs as it is and its namespace tests skip.
set -e
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
  exec "$@"
fi
exec unshare -m --propagation private sh -ec '
  for entry in /nix/* /nix/.[!.]*; do
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      mount -t tmpfs -o mode=0755 tep-test-nix "$entry"
    fi
  done
  mount -t tmpfs -o mode=0755 tep-test-mnt /mnt
  mount -t tmpfs -o mode=0755 tep-test-log /var/log
  exec "$@"' hermetic "$@"
