#!/bin/bash
# The figures of clients at scale in one run, each beside its bare counterpart: admission and
# removal of N clients (default 1000), the accounting pass at 100, 1000 and 17144 sessions, and
# forwarding from the first of N admitted clients.
#   bench/scale_bench.sh BUILD_DIR [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: scale_bench.sh BUILD_DIR [N]}
n=${2:-1000}
"$here/admission_bench.sh" "$build" "$n"
echo
"$here/accounting_bench.sh" "$build"
echo
"$here/forwarding_bench.sh" "$build" "$n"
