#!/bin/bash
# Logins and accounting requests per second through 0 %, 10 % and 30 % loss of the datagrams to
# the RADIUS ports (an iptables statistic rule), the gateway's RADIUS client beside radclient
# (-r 3 -t 1) on the same FreeRADIUS, in a network namespace of their own (needs root).
#   bench/radius_loss_bench.sh BUILD_DIR [LOGINS] [ACCOUNTING]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: radius_loss_bench.sh BUILD_DIR [LOGINS] [ACCOUNTING]}
logins=${2:-200}
accounting=${3:-1000}
driver=$(find "$build" -name radius_loss_bench -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "radius_loss_bench not built in $build" >&2; exit 2; }

if [ "${RADIUS_BENCH_INSIDE:-}" != 1 ]; then
  RADIUS_BENCH_INSIDE=1 exec "$here/../tests/radius/private_net.sh" "$0" "$@"
fi

dir=$(mktemp -d)
trap '"$here/../tests/sandbox/freeradius.sh" stop "$dir/server"; rm -rf "$dir"' EXIT
printf 'alice Cleartext-Password := "wonderland"\n' > "$dir/users"
"$here/../tests/sandbox/freeradius.sh" start "$dir/server" --addr 192.0.2.10 --users "$dir/users"

for _ in $(seq "$logins"); do
  printf 'User-Name = "alice", User-Password = "wonderland", Message-Authenticator = 0x00\n\n'
done > "$dir/auth"
for i in $(seq "$accounting"); do
  printf 'Acct-Status-Type = Start, Acct-Session-Id = "radclient%d", User-Name = "alice"\n\n' "$i"
done > "$dir/acct"

radclient_run() { # WHAT PARALLEL FILE PORT KIND COUNT
  local start end answered
  start=$(date +%s.%N)
  radclient -s -p "$2" -r 3 -t 1 -f "$3" "192.0.2.10:$4" "$5" vorpal > "$dir/out" 2>&1 || true
  end=$(date +%s.%N)
  answered=$(grep -cE '^Received (Access-Accept|Accounting-Response)' "$dir/out" || true)
  awk -v w="$1" -v n="$6" -v a="$answered" -v s="$start" -v e="$end" 'BEGIN {
    printf "  radclient: %s %d answered of %d in %.2f s = %.1f/s\n", w, a, n, e - s, a / (e - s) }'
}

for loss in 0 10 30; do
  iptables -F INPUT
  if [ "$loss" -gt 0 ]; then
    iptables -A INPUT -p udp -m multiport --dports 1812,1813 -m statistic --mode random \
      --probability "0.$loss" -j DROP
  fi
  echo "$loss % loss:"
  "$driver" 192.0.2.10 vorpal alice wonderland "$logins" "$accounting"
  radclient_run logins 8 "$dir/auth" 1812 auth "$logins"
  radclient_run accounting 128 "$dir/acct" 1813 acct "$accounting"
done
iptables -F INPUT
