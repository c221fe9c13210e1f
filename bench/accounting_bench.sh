#!/bin/bash
# One accounting pass at 100, 1000 and 17144 sessions: first with synthetic counter listings
# through the real parser, then with that many admitted clients and the real iptables counters in
# a sandbox (one per size), read from the kernel's mangle table, against the pass that reads the
# listing command and against each read alone.
#   bench/accounting_bench.sh BUILD_DIR [SIZES...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: accounting_bench.sh BUILD_DIR [SIZES...]}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000 17144)
driver=$(find "$build" -name accounting_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "accounting_bench not built in $build" >&2; exit 2; }
"$driver" synthetic "${sizes[@]}"
"$driver" header
for n in "${sizes[@]}"; do
  # tc reports every refused policer line (this kernel has no police action): keep stdout only.
  "$here/../tests/sandbox/sandbox.sh" run -- "$driver" real "$n" 2>/dev/null
done
