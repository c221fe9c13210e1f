#!/bin/bash
# Admission and removal of N clients (default 1000): the daemon's batched road against the same
# iptables and tc commands run one process each, in one sandbox run.
#   bench/admission_bench.sh BUILD_DIR [N] [SAMPLE_EVERY] [all|admit-daemon|admit-one-by-one]
# Removing one client rebuilds the shaping of every other session, so removing N clients one
# command per process takes hours: every SAMPLE_EVERY-th removal (default 50) is run one by one
# and the whole figure is estimated from their time per command.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: admission_bench.sh BUILD_DIR [N] [SAMPLE_EVERY]}
driver=$(find "$build" -name admission_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "admission_bench not built in $build" >&2; exit 2; }
# tc reports every refused policer line (this kernel has no police action): keep stdout only.
exec "$here/../tests/sandbox/sandbox.sh" run -- "$driver" "${2:-1000}" "${3:-50}" "${4:-all}" 2>/dev/null
