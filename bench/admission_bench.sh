#!/bin/bash
# Admission and removal of N clients (default 1000): the daemon's road against the bare rule
# commands that make the same rule sets, one process each and in the daemon's batches, in one
# sandbox run.
#   bench/admission_bench.sh BUILD_DIR [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: admission_bench.sh BUILD_DIR [N]}
driver=$(find "$build" -name admission_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "admission_bench not built in $build" >&2; exit 2; }
# tc reports every refused policer line (this kernel has no police action): keep stdout only.
exec "$here/../tests/sandbox/sandbox.sh" run -- "$driver" "${2:-1000}" 2>/dev/null
