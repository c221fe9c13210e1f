#!/bin/bash
# Runs a page test in a fresh sandbox and keeps its screenshots in SHOTS (outside the sandbox):
#   run_in_sandbox.sh SHOTS SANDBOX_SH TEST ARGS...
# Files written inside the sandbox stay there; this shell holds SHOTS open, and the test writes
# through that descriptor's /proc path, which leads to the host's folder.
set -u
shots=$1 sandbox=$2
shift 2
mkdir -p "$shots"
rm -f "$shots"/*.png
exec 9<"$shots"
SHOTS_DIR=/proc/$$/fd/9 exec "$sandbox" run -- "$@"
