#!/bin/bash
# Portal figures in one sandbox run, each beside its peer measured in the same run:
#   bench/portal_bench.sh BUILD_DIR [LOGINS] [SECONDS_PER_ROUND]
# - redirects per second under wrk from the client namespace (Connection: close) to an outside
#   address, through the REDIRECT a held client takes, against nginx returning a 302 with the
#   same Location behind a REDIRECT of its own, both pinned to the last processor the run may
#   use, with 2 and with 2000 neighbour entries on the LAN bridge (medians of 3 interleaved
#   rounds);
# - login latency (median, p99) from the login request to the admitted client, LOGINS logins
#   (default 50) of as many client addresses, against radclient's own round trip on the same
#   FreeRADIUS;
# - capacity: redirect latency of another client (p99 of 100) while one client holds 2000
#   connections (idle, slow headers, a POST without its body), beside nginx under the same hold,
#   and during a flood of 500 wrong-password logins a second from 10 clients.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: portal_bench.sh BUILD_DIR [LOGINS] [SECONDS]}
build=$(cd "$build" && pwd)
logins=${2:-50}
exec "$here/../tests/sandbox/sandbox.sh" run --clients "$((logins + 20))" -- \
  "$here/portal_bench_inner.sh" "$build" "$logins" "${3:-4}"
