#!/bin/bash
# Runs CMD ARGS... as root in a network namespace of its own, whose loopback also owns the two
# RADIUS server addresses of the shipped configuration (192.0.2.10 and 192.0.2.11). Nothing it
# sends or binds reaches the host's network.
set -eu
[ $# -ge 1 ] || { echo "usage: private_net.sh CMD ARGS..." >&2; exit 2; }
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip addr add 192.0.2.10/32 dev lo
  ip addr add 192.0.2.11/32 dev lo
  exec "$@"' private_net "$@"
