#!/bin/bash
# A logout the others never hear of must not leave them serving the device. Two roads: the
# gateway of the session is cut off when its user logs out, and the master is gone (fail-over)
# when the user logs out. Each time the copies on the other gateways go once their owner stops
# confirming the session, the device that walks to another gateway is held until it logs in
# again, and RADIUS has one Start and one Stop for the session, both from its own gateway.
#   cluster_lost_logout_test.sh VARNHOLT CONTROLLER_STANDIN
set -u
DAEMON=$1 STANDIN=$2
SB_DIR=$(cd "$(dirname "$0")/../sandbox" && pwd)
. "$SB_DIR/checks.sh"
. "$(dirname "$0")/cluster_topology.sh"
trap topology_down EXIT

cluster_up radius || exit 1
wait_until 240 "$CTRL_PID" all_elect 192.168.50.12 || fail "no common master .12"
wait_until 120 "$CTRL_PID" reports_via_master $A || fail "A does not report to the master"
wait_until 120 "$CTRL_PID" reports_via_master $C || fail "C does not report to the master"
wait_until 60 "$CTRL_PID" portal_up $C || fail "no portal on C"

client_mac=$(ip -n "$(client_ns $C)" -br link show eth0 | awk '{print toupper($3)}' | tr : -)
holds_rules() { gw_exec "$1" iptables-save -t nat | grep -q -- '-A HS_PRE_10.200.0.0_27 -s 10.200.0.10/32'; }
copy_gone() { ! holds_rules "$1"; }
ready_lines() { grep -c "READY ACCEPT DEVICE - USER:alice .* LOGED ON OTHER ROUTER" "$(gw_syslog "$1")"; }
logout_on_c() {
  ip netns exec "$(client_ns $C)" curl -s -i --max-time 12 -X POST http://1.0.0.0/logout |
    head -1 | tr -d '\r'
}
# One block per request in the detail files.
requests() { radius_detail | awk -v RS= -v what="$1" -v nas="NAS-Identifier = \"$2\"" \
  'index($0, what) && index($0, nas) {n++} END {print n + 0}'; }
all_requests() { radius_detail | awk -v RS= -v what="$1" 'index($0, what) {n++} END {print n + 0}'; }
# The lines of gateway N that end its copy: a drop for want of confirmation, or a logout heard.
copy_ends() {
  grep -cE "READY SESSION USER:alice MAC:$client_mac IP:10.200.0.10 NOT CONFIRMED|: REMOTE BROADCAST LOGOUT AND DELETE USER:alice " \
    "$(gw_syslog "$1")"
}
dropped() { [ "$(grep -c "READY SESSION USER:alice MAC:$client_mac IP:10.200.0.10 NOT CONFIRMED" "$(gw_syslog "$1")")" -ge 1 ]; }
ended() { [ "$(copy_ends "$1")" -ge "$2" ]; }
walk_to_a() { gw_exec $A /bin/bash -c "printf '|%s|' '$client_mac' > /tmp/hostapd_macs"; }

# Road 1: C is cut off from the other gateways while its user logs out; then the site heals.
expect_eq "login on C" "HTTP/1.0 200 OK " "$(client_login $C)"
learnt() { [ "$(ready_lines $A)" -ge "$1" ] && [ "$(ready_lines $B)" -ge "$1" ]; }
wait_until 60 "$CTRL_PID" learnt 1 || fail "the others did not learn the login"
holds_rules $A && ok || fail "A holds no copy of the session"
cut_off_gateway $C
expect_eq "logout on C" "HTTP/1.0 302 Moved Temporarily " "$(logout_on_c)"
stopped() { [ "$(requests 'Acct-Status-Type = Stop' "$(gw_mac $C)")" -ge "$1" ]; }
wait_until 30 "$CTRL_PID" stopped 1 || fail "no Stop from C"
walk_to_a  # served by the copy for now, with nobody to hand the session over
heal_partition
wait_until 150 "$CTRL_PID" dropped $A || fail "A did not drop the copy"
wait_until 30 "$CTRL_PID" dropped $B || fail "B did not drop the copy"
copy_gone $A && ok || fail "A still serves the logged-out device"
copy_gone $B && ok || fail "B still holds the logged-out session"
expect_eq "one Start" 1 "$(all_requests 'Acct-Status-Type = Start')"
expect_eq "one Stop" 1 "$(all_requests 'Acct-Status-Type = Stop')"
expect_eq "no Start from A" 0 "$(requests 'Acct-Status-Type = Start' "$(gw_mac $A)")"

# Road 2: the master goes away, and the logout on C falls into the fail-over. First C reports
# through the master again, so that its next login reaches the others.
healed=$(wc -l < "$CTRL_LOG")
rejoined() {
  tail -n +$((healed + 1)) "$CTRL_LOG" |
    grep -q "^msg from=192.168.50.12:[0-9]* type=071 .*012=$(gw_mac $C)"
}
wait_until 120 "$CTRL_PID" rejoined || fail "C does not report through the master again"
expect_eq "second login on C" "HTTP/1.0 200 OK " "$(client_login $C)"
wait_until 60 "$CTRL_PID" learnt 2 || fail "the others did not learn the second login"
holds_rules $A && ok || fail "A holds no copy of the second session"
stop_gateway $B
expect_eq "logout on C during the fail-over" "HTTP/1.0 302 Moved Temporarily " "$(logout_on_c)"
wait_until 30 "$CTRL_PID" stopped 2 || fail "no second Stop from C"
walk_to_a
# Most often the logout is lost with the master and A drops its copy; should it have got
# through, A ended the copy on hearing it. Either way the device is held.
wait_until 150 "$CTRL_PID" ended $A 2 || fail "A kept its copy after the fail-over"
copy_gone $A && ok || fail "A still serves the device after the fail-over"
expect_eq "two Starts" 2 "$(all_requests 'Acct-Status-Type = Start')"
expect_eq "two Stops, both C's" 2 "$(requests 'Acct-Status-Type = Stop' "$(gw_mac $C)")"
expect_eq "still no Start from A" 0 "$(requests 'Acct-Status-Type = Start' "$(gw_mac $A)")"
copy_gone $C && ok || fail "C kept rules after the logout"
finish
