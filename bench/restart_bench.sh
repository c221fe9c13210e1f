#!/bin/bash
# Restart of a killed daemon by the supervisor, in one sandbox run:
#   bench/restart_bench.sh BUILD_DIR [RUNS]
# Each run kills the daemon by its pid and starts the supervisor with "-s" at once, as the
# watchdog does, so its first pass finds the daemon gone; prints the times from the kill to the
# first redirect of a held client and to the restored session, with the firewall left intact and
# with the firewall flushed after the kill. The supervisor's own pass period adds up to 20 s of
# detection on top when the kill falls just after a pass.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: restart_bench.sh BUILD_DIR [RUNS]}
varnholt=$(find "$build" -name varnholt -type f -perm -u+x | head -n 1)
vwatch=$(find "$build" -name vwatch -type f -perm -u+x | head -n 1)
[ -n "$varnholt" ] && [ -n "$vwatch" ] || { echo "varnholt or vwatch not built in $build" >&2; exit 2; }
exec "$here/../tests/sandbox/sandbox.sh" run --clients 2 -- \
  "$here/restart_bench_inner.sh" "$varnholt" "$vwatch" "${2:-5}" 2>/dev/null
