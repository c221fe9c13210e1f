#!/bin/bash
# Restart of a killed daemon on the real road, in one sandbox run:
#   bench/restart_bench.sh BUILD_DIR [RUNS]
# The watchdog runs as the router starts it and keeps the supervisor running; each run waits
# until the daemon serves and the supervisor is up again, waits a random part of the
# supervisor's pass period, kills the daemon by its pid and prints the times from the kill to
# the first redirect of a held client, to the session's rules back in place and to the
# restored session, with the firewall left intact and with the firewall flushed after the kill.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: restart_bench.sh BUILD_DIR [RUNS]}
build=$(cd "$build" && pwd)  # the links made inside the sandbox must not depend on its folder
varnholt=$(find "$build" -name varnholt -type f -perm -u+x | head -n 1)
vwatch=$(find "$build" -name vwatch -type f -perm -u+x | head -n 1)
[ -n "$varnholt" ] && [ -n "$vwatch" ] || { echo "varnholt or vwatch not built in $build" >&2; exit 2; }
exec "$here/../tests/sandbox/sandbox.sh" run --clients 2 -- \
  "$here/restart_bench_inner.sh" "$varnholt" "$vwatch" "${2:-5}" 2>/dev/null
