#!/bin/bash
# Forwarding from one client with 1 and each N (default 1000 and 17144, the largest LAN) clients
# admitted, against plain forwarding, in interleaved rounds of one sandbox run.
#   bench/forwarding_bench.sh BUILD_DIR [N...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: forwarding_bench.sh BUILD_DIR [N...]}
shift
[ $# -gt 0 ] || set -- 1000 17144
driver=$(find "$build" -name forwarding_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "forwarding_bench not built in $build" >&2; exit 2; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
# tc reports every refused policer line (this kernel has no police action): keep stdout only.
exec "$here/../tests/sandbox/sandbox.sh" run -- "$driver" run "$@" 2>/dev/null
