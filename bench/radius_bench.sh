#!/bin/bash
# Access-Request round trips: the gateway's RADIUS client against radclient alone, on the same
# FreeRADIUS in the same run, in a network namespace of their own (needs root).
#   bench/radius_bench.sh BUILD_DIR [REQUESTS]
# Both send the same request (User-Name, User-Password, NAS-Port-Type, Message-Authenticator):
# REQUESTS of them with 256 outstanding, then a tenth of them (at most 2000) one at a time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: radius_bench.sh BUILD_DIR [REQUESTS]}
requests=${2:-20000}
driver=$(find "$build" -name radius_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "radius_bench not built in $build" >&2; exit 2; }

if [ "${RADIUS_BENCH_INSIDE:-}" != 1 ]; then
  RADIUS_BENCH_INSIDE=1 exec "$here/../tests/radius/private_net.sh" "$0" "$@"
fi

dir=$(mktemp -d)
trap '"$here/../tests/sandbox/freeradius.sh" stop "$dir/server"; rm -rf "$dir"' EXIT
printf 'alice Cleartext-Password := "wonderland"\n\tSession-Timeout = 3600\n' > "$dir/users"
"$here/../tests/sandbox/freeradius.sh" start "$dir/server" --addr 192.0.2.10 --users "$dir/users"

"$driver" 192.0.2.10 vorpal alice wonderland "$requests"

sequential=$((requests / 10)); [ $sequential -gt 2000 ] && sequential=2000
line='User-Name = "alice", User-Password = "wonderland", NAS-Port-Type = Wireless-802.11, Message-Authenticator = 0x00'
for _ in $(seq "$requests"); do echo "$line"; echo; done > "$dir/many"
for _ in $(seq "$sequential"); do echo "$line"; echo; done > "$dir/few"
timed() { # COUNT PARALLEL FILE -> prints the figure line
  local start end
  start=$(date +%s.%N)
  radclient -q -s -p "$2" -r 3 -t 2 -f "$3" 192.0.2.10:1812 auth vorpal > "$dir/out" 2>&1 || true
  end=$(date +%s.%N)
  awk -v n="$1" -v p="$2" -v s="$start" -v e="$end" 'BEGIN {
    t = e - s; printf "radclient alone, %3d outstanding: %d requests in %.3f s = %.0f requests/s", p, n, t, n / t
    if (p == 1) printf ", mean latency %.3f ms", t / n * 1000
    printf " (whole process, file parsing included)\n" }'
  grep -E "Accepted|Rejected|Lost" "$dir/out" | tr '\n' ' ' | sed 's/^/  radclient summary: /; s/$/\n/'
}
timed "$requests" 256 "$dir/many"
timed "$sequential" 1 "$dir/few"
