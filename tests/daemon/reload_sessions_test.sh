#!/bin/bash
# Sessions survive a daemon restart with "-r": `sandbox.sh run -- reload_sessions_test.sh
# VARNHOLT_BINARY FREERADIUS_SCRIPT`. A backup file left by a previous run is restored over a
# firewall that has to be rebuilt; the daemon is killed mid-session and started again over the
# intact firewall: same user, address and limits, bytes not charged twice, no Accounting-Start,
# and the accounting goes on to the session's end.
set -u
BIN=$1 RADIUS=$2
. "$(dirname "${BASH_SOURCE[0]}")/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
in_wan() { ip netns exec "$SANDBOX_WAN_NS" "$@"; }
in_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
radius_dir=$(mktemp -d)
"$RADIUS" start "$radius_dir" --netns "$SANDBOX_WAN_NS" >/dev/null || { echo "no FreeRADIUS"; exit 1; }
in_wan ip addr add 198.51.100.5/24 dev eth0
in_wan iperf3 -s -D
wait_for 10 listens 5201 "$SANDBOX_WAN_NS" || { echo "no iperf3 server"; exit 1; }
daemon=
cleanup() {
  [ -n "$daemon" ] && { kill -9 "$daemon"; wait "$daemon"; } 2>/dev/null
  "$RADIUS" stop "$radius_dir"
}
trap cleanup EXIT

admitted() { [ "$(iptables-save | grep -c -- "-d 10.200.0.10/32 -j MARK")" -ge 1 ]; }
# Field N of the backup line of 10.200.0.10.
field() { grep '^alice|10.200.0.10|' /tmp/backup_users.txt | cut -d'|' -f"$1"; }
backup_rewritten() { [ /tmp/backup_users.txt -nt /tmp/marker ] && [ -n "$(field 7)" ]; }
start_daemon() {
  touch /tmp/marker
  "$BIN" -r > "/tmp/reload$1.out" 2>&1 &
  daemon=$!
}

# 1. The previous run's backup but no firewall of the gateway at all (a reload does not make the
#    administration chain): it is rebuilt, PRE_HSDEV right above PRE_HSINIT, the session gets
#    its rules back and its traffic is counted.
printf 'alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|4096kbit|35|50000000|Linux\n' \
  > /tmp/backup_users.txt
start_daemon 1
wait_until 30 "$daemon" admitted && ok || { fail "restored session not admitted"; cat /tmp/reload1.out; }
expect_eq "PREROUTING of the rebuilt firewall" "PRE_LOGOFF PRE_WHITELIST PRE_HSDEV PRE_HSINIT" \
  "$(iptables -t nat -S PREROUTING | sed -n 's/^-A PREROUTING -j //p' | tr '\n' ' ' | sed 's/ $//')"
in_client timeout 20 iperf3 -c 198.51.100.5 -B 10.200.0.10 -n 2M -R >/dev/null &&
  ok || fail "no traffic for the restored session"
wait_until 30 "$daemon" backup_rewritten && ok || fail "backup not rewritten"
expect_eq "user, address, MAC, rates" "alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|4096kbit" \
  "$(field 1-5)"
left1=$(field 7) time1=$(field 6)
[ "$left1" -le 48000000 ] && [ "$left1" -ge 47500000 ] && ok ||
  fail "bytes left after 2 MB: $left1"
[ "$time1" -lt 35 ] && [ "$time1" -gt 15 ] && ok || fail "time left: $time1"

# 2. Killed mid-session and started again over the intact firewall: nothing rebuilt, nothing
#    charged twice, the session goes on.
kill -9 "$daemon"; wait "$daemon" 2>/dev/null
before=$(iptables-save | grep -c -- "10.200.0.10/32")
start_daemon 2
wait_until 30 "$daemon" backup_rewritten && ok || fail "backup not rewritten after the restart"
expect_eq "rules of the session after the restart" "$before" \
  "$(iptables-save | grep -c -- "10.200.0.10/32")"
left2=$(field 7)
[ "$left2" -ge $((left1 - 100000)) ] && [ "$left2" -le "$left1" ] && ok ||
  fail "bytes left went from $left1 to $left2 without traffic"
in_client timeout 20 iperf3 -c 198.51.100.5 -B 10.200.0.10 -n 1M -R >/dev/null &&
  ok || fail "no traffic after the restart"

# 3. The session runs out of time: its Stop carries every byte since the first admission (the
#    totals come back from the counting rules), and no restored session sent a Start.
stopped() { grep -rqs 'Acct-Status-Type = Stop' "$radius_dir/log/radacct"; }
wait_until 45 "$daemon" stopped && ok || fail "no Accounting-Stop"
stop=$(grep -rh -A30 'Acct-Status-Type = Stop' "$radius_dir/log/radacct" | sed '/^$/q')
expect_eq "stop cause" "Session-Timeout" \
  "$(sed -n 's/^\s*Acct-Terminate-Cause = //p' <<< "$stop")"
expect_eq "stop user" '"alice"' "$(sed -n 's/^\s*User-Name = //p' <<< "$stop")"
octets=$(sed -n 's/^\s*Acct-Output-Octets = //p' <<< "$stop")
[ "${octets:-0}" -ge 3000000 ] && ok || fail "octets of the stop: $octets"
# The Stop goes out before the session's rules are removed.
rules_gone() { ! iptables-save | grep -q -- "10.200.0.10/32"; }
wait_until 10 "$daemon" rules_gone && ok || fail "rules left after the stop"
kill -0 "$daemon" 2>/dev/null && ok || fail "daemon ended: $(cat /tmp/reload2.out)"

expect_eq "Accounting-On of the two starts" 2 \
  "$(grep -rh 'Acct-Status-Type = Accounting-On' "$radius_dir/log/radacct" | wc -l)"
expect_eq "Accounting-Starts for restored sessions" 0 \
  "$(grep -rh 'Acct-Status-Type = Start' "$radius_dir/log/radacct" | wc -l)"
finish
