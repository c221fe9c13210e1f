#!/bin/bash
# One accounting pass at 100, 1000 and 17144 sessions (synthetic counter listings through the
# real parser), then at 1000 admitted clients with the real iptables listings in a sandbox,
# against the two listing commands alone.
#   bench/accounting_bench.sh BUILD_DIR [REAL_N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: accounting_bench.sh BUILD_DIR [REAL_N]}
driver=$(find "$build" -name accounting_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "accounting_bench not built in $build" >&2; exit 2; }
"$driver" synthetic 100 1000 17144
# tc reports every refused policer line (this kernel has no police action): keep stdout only.
"$here/../tests/sandbox/sandbox.sh" run -- "$driver" real "${2:-1000}" 2>/dev/null
