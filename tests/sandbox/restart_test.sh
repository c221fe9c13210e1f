#!/bin/bash
# The daemon's maintenance end and its reload road, inside a sandbox sized as a medium gateway:
# `sandbox.sh run --mem-kb 65536 -- restart_test.sh VARNHOLT_BINARY`.
# The first start finds the large gateway's DHCP settings, rewrites them, restarts the services
# and ends with status 0; a start with "-r" then goes straight to the hotspot firewall, and a
# second "-r" start over an intact firewall rebuilds nothing.
set -u
BIN=$1
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
# The rule set without counters. A table without rules is left out: the accounting pass's first
# counter listing makes the kernel set up an empty mangle table, whenever that pass comes.
rules() {
  iptables-save | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//' |
    awk '/^\*/ { table = $0 "\n"; has_rules = 0; next }
         /^COMMIT/ { if (has_rules) printf "%s%s\n", table, $0; next }
         { table = table $0 "\n"; if (/^-A/) has_rules = 1 }'
}
hotspot_up() { iptables -t nat -S PRE_LOGOFF 2>/dev/null | grep -q 1.0.0.0; }

# 1. A changed LAN sizing ends the daemon with status 0 after the platform changes.
timeout 120 "$BIN" > /tmp/first.out 2>&1
expect_eq "status of the resizing start" 0 $?
expect_eq "dhcp.lan.limit" 1022 "$(uci -q get dhcp.lan.limit)"
expect_eq "dhcp.lan.start" 3232246785 "$(uci -q get dhcp.lan.start)"
expect_eq "network.lan.netmask" 255.255.252.0 "$(uci -q get network.lan.netmask)"
expect_eq "uncommitted uci changes" "" "$(uci changes)"
grep -q 'odhcpd.* restart' "$SANDBOX_CALLS" && ok || fail "odhcpd not restarted"
grep -q 'network.* restart' "$SANDBOX_CALLS" && ok || fail "network not restarted"
grep -q 'VarnholtInf: 0: service network restart$' "$SANDBOX_SYSLOG" && ok ||
  fail "no 'service network restart' log line"
hotspot_up && fail "the hotspot was started before the restart" || ok

# 2. The reload road skips the settling waits and brings the hotspot up.
start=$(date +%s)
"$BIN" -r > /tmp/reload.out 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
wait_until 30 "$daemon" hotspot_up
elapsed=$(($(date +%s) - start))
hotspot_up && ok || { fail "reload start did not bring the hotspot up"; cat /tmp/reload.out; }
[ "$elapsed" -lt 15 ] && ok || fail "reload start took ${elapsed} s"
iptables -t nat -S PRE_ADMIN | grep -q 'to-destination 10.200.0.1:8080' && ok ||
  fail "PRE_ADMIN of the first start is gone"
kill "$daemon"; wait "$daemon" 2>/dev/null

# 3. Over an intact hotspot firewall the reload road rebuilds nothing.
before=$(rules)
: > "$SANDBOX_SYSLOG"
"$BIN" -r > /tmp/reload2.out 2>&1 &
daemon=$!
# The web server is the start-up's last step: every rule the reload road touches comes before.
wait_until 30 "$daemon" listens 8081 && ok || fail "second reload start did not finish"
kill -0 "$daemon" 2>/dev/null && ok || fail "second reload start ended: $(cat /tmp/reload2.out)"
after=$(rules)
[ "$before" == "$after" ] && ok ||
  fail "a reload over an intact firewall changed the rule set: $(diff <(echo "$before") <(echo "$after"))"

finish
