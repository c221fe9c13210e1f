#!/bin/bash
# The daemon's start-up inside a sandbox: `sandbox.sh run -- startup_test.sh VARNHOLT_BINARY`.
# Starts it in the foreground, waits for the firewall chains of its start-up, then checks the
# version option and the first log line.
set -u
BIN=$1
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
[ -x "$BIN" ] || { echo "no daemon binary at $BIN"; exit 1; }
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
grep -q '^is_service = 0 ;$' /etc/varnholtconfig.ini && ok || fail "is_service not switched off"

"$BIN" > /tmp/varnholt.out 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

chains_ready() {
  local s
  s=$(iptables-save 2>/dev/null)
  grep -q '^:PRE_ADMIN ' <<<"$s" &&
    [ "$(grep -c '^-A PRE_ADMIN .*-j DNAT --to-destination 10.200.0.1' <<<"$s")" = 3 ] &&
    grep -q '^:PRE_WHITELIST ' <<<"$s" && grep -q '^-A PREROUTING -j PRE_WHITELIST$' <<<"$s" &&
    grep -q '^:FORW_WHITELIST ' <<<"$s" && grep -q '^-A FORWARD -j FORW_WHITELIST$' <<<"$s"
}
if wait_until 60 "$daemon" chains_ready; then ok; else
  fail "start-up chains missing after 60 s (daemon $(kill -0 "$daemon" 2>/dev/null && echo running || echo ended))"
  iptables-save; cat /tmp/varnholt.out
fi
# The station FIFOs: root writes, root reads.
fifos_made() { [ -p /tmp/new_macs ] && [ -p /tmp/hostapd_macs ]; }
wait_until 60 "$daemon" fifos_made && ok || fail "station FIFOs not made"
for fifo in /tmp/new_macs /tmp/hostapd_macs; do
  expect_eq "mode of $fifo" "600 fifo" "$(stat -c '%a %F' "$fifo")"
done
s=$(iptables-save)
for rule in \
  '-A PRE_ADMIN -d 10.200.1.1/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 10.200.0.1:80' \
  '-A PRE_ADMIN -d 10.200.0.1/32 -p tcp -m tcp --dport 8089 -j DNAT --to-destination 10.200.0.1:80' \
  '-A PRE_ADMIN -d 10.200.2.1/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 10.200.0.1:8080' \
  '-A PREROUTING -j PRE_ADMIN'; do
  grep -qxF -- "$rule" <<<"$s" && ok || fail "rule missing: $rule"
done

# With the shipped autostart the start-up ends by bringing the hotspot firewall up.
hotspot_ready() {
  local s
  s=$(iptables-save 2>/dev/null)
  grep -q '^-A PREROUTING -j PRE_HSINIT$' <<<"$s" && grep -q '^:FORWARD DROP ' <<<"$s" &&
    grep -q '^-A PRE_LOGOFF .*-d 1.0.0.0/32 .*--to-ports 8081$' <<<"$s" &&
    tc qdisc show dev br-lan | grep -q 'htb 1: root'
}
wait_until 60 "$daemon" hotspot_ready && ok || { fail "hotspot firewall not up"; iptables-save; tc qdisc show; cat /tmp/varnholt.out; }
# The foreground run logs none of the background steps.
grep -q 'VarnholtInf: 0: Step 9$' "$SANDBOX_SYSLOG" && ! grep -q 'Step 1[1-7]$' "$SANDBOX_SYSLOG" &&
  ok || fail "foreground steps logged wrongly: $(grep -o 'Step [0-9]*' "$SANDBOX_SYSLOG" | tr '\n' ' ')"

out=$("$BIN" -v); rc=$?
[ "$out" == "1.0.22" ] && [ "$("$BIN" -v | od -An -c | tr -s ' ')" == " 1 . 0 . 2 2 \n" ] && ok ||
  fail "-v printed [$out]"
[ "$rc" = 0 ] && ok || fail "-v status $rc"

grep -q '^<14>.*VarnholtInf: 0: Start 0$' "$SANDBOX_SYSLOG" && ok ||
  fail "no '<14>... VarnholtInf: 0: Start 0' in the syslog: $(head -5 "$SANDBOX_SYSLOG")"

finish
