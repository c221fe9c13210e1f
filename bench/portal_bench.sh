#!/bin/bash
# Portal figures in one sandbox run, each beside its peer measured in the same run:
#   bench/portal_bench.sh BUILD_DIR [LOGINS] [SECONDS_PER_ROUND]
# - redirects per second on the portal port under wrk (64 connections), against nginx returning
#   a 302 with the same Location, both pinned to one core;
# - login latency (median, p99) from the login request to the admitted client, LOGINS logins
#   (default 50) of as many client addresses, against radclient alone on the same FreeRADIUS.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: portal_bench.sh BUILD_DIR [LOGINS] [SECONDS]}
build=$(cd "$build" && pwd)
logins=${2:-50}
exec "$here/../tests/sandbox/sandbox.sh" run --clients "$logins" -- \
  "$here/portal_bench_inner.sh" "$build" "$logins" "${3:-4}"
