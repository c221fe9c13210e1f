#!/bin/bash
# Transport figures over loopback: payload packets/s of one client-server pair against bare UDP
# datagrams of the same size, and the time to connect 600 clients to one server.
#   bench/transport_bench.sh BUILD_DIR [PACKETS] [PAYLOAD_BYTES]
set -eu
build=${1:?usage: transport_bench.sh BUILD_DIR [PACKETS] [PAYLOAD_BYTES]}
driver=$(find "$build" -name transport_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "transport_bench not built in $build" >&2; exit 2; }
exec "$driver" "${2:-200000}" "${3:-100}"
