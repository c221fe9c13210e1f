#!/bin/bash
# A client logs in on one member of a three-gateway cluster: the other two learn it once and
# hold its rules, only the gateway of the login sends the Accounting-Start. The device is then
# seen on another gateway, which takes the session over (Stop there, Start here); a kick from
# the controller reaches exactly the gateway it names and ends the session there.
#   cluster_sessions_test.sh VARNHOLT CONTROLLER_STANDIN
set -u
DAEMON=$1 STANDIN=$2
SB_DIR=$(cd "$(dirname "$0")/../sandbox" && pwd)
. "$SB_DIR/checks.sh"
. "$(dirname "$0")/cluster_topology.sh"
trap topology_down EXIT

cluster_up radius || exit 1
wait_until 240 "$CTRL_PID" all_elect 192.168.50.12 || fail "no common master .12"
# A and C report to the master (B): their links upstream are up, so the master's relay of a
# login reaches both.
wait_until 120 "$CTRL_PID" reports_via_master $A || fail "A does not report to the master"
wait_until 120 "$CTRL_PID" reports_via_master $C || fail "C does not report to the master"

wait_until 60 "$CTRL_PID" portal_up $C || fail "no portal on C"
expect_eq "login on C" "HTTP/1.0 200 OK " "$(client_login $C)"

ready_lines() { grep -c "READY ACCEPT DEVICE - USER:alice " "$(gw_syslog "$1")"; }
learnt() { [ "$(ready_lines $A)" -ge 1 ] && [ "$(ready_lines $B)" -ge 1 ]; }
wait_until 60 "$CTRL_PID" learnt || fail "the others did not learn the login"
expect_eq "A learnt it once" 1 "$(ready_lines $A)"
expect_eq "B learnt it once" 1 "$(ready_lines $B)"
expect_eq "no echo to C" 0 "$(grep -c 'LOGED ON OTHER ROUTER' "$(gw_syslog $C)")"
for n in $A $B $C; do
  gw_exec $n iptables-save -t nat | grep -q -- '-A PRE_HSDEV -s 10.200.0.10/32' && ok ||
    fail "gateway $n holds no rules for the client"
done
started() { radius_detail | grep -q 'Acct-Status-Type = Start'; }
wait_until 10 "$CTRL_PID" started || fail "no Accounting-Start"
expect_eq "one Accounting-Start" 1 "$(radius_detail | grep -c 'Acct-Status-Type = Start')"
radius_detail | grep -q "NAS-Identifier = \"$(gw_mac $C)\"" && ok || fail "the Start is not C's"

# The device shows up at A: C hands its session over and A takes it.
client_mac=$(ip -n "$(client_ns $C)" -br link show eth0 | awk '{print toupper($3)}' | tr : -)
gw_exec $A /bin/bash -c "printf '|%s|' '$client_mac' > /tmp/hostapd_macs"
taken() { grep -q "MAC: $client_mac IS ACTIVE" "$(gw_syslog $A)"; }
wait_until 30 "$CTRL_PID" taken || fail "A did not take the session"
handed() { [ "$(radius_detail | grep -c 'Acct-Status-Type = Start')" -ge 2 ]; }
wait_until 10 "$CTRL_PID" handed || fail "no Accounting-Start from A"
radius_detail | grep -q 'Acct-Terminate-Cause = Host-Request' && ok || fail "C's Stop is not Host-Request"
# One block per request in the detail files.
requests() { radius_detail | awk -v RS= -v what="$1" -v nas="NAS-Identifier = \"$2\"" \
  'index($0, what) && index($0, nas) {n++} END {print n + 0}'; }
expect_eq "A's Start" 1 "$(requests 'Acct-Status-Type = Start' "$(gw_mac $A)")"
expect_eq "C's Stop" 1 "$(requests 'Acct-Status-Type = Stop' "$(gw_mac $C)")"

# The controller kicks the client on A: only A ends it.
kick=$(printf '\\x01' ; printf '3\\x05084\\x02\\x09012%03d%s\\x09085%03d%s\\x03\\x04' \
  ${#client_mac} "$(gw_mac $A)" ${#client_mac} "$client_mac")
echo "192.168.50.12 $kick" >> "$CTRL_COMMANDS"
kicked() { grep -q "BROADCAST TO ALL LOGOUT AND DELETE USER:alice MAC:$client_mac" "$(gw_syslog $A)"; }
wait_until 30 "$CTRL_PID" kicked || fail "the kick did not end the session on A"
kick_stop() { [ "$(requests 'Acct-Status-Type = Stop' "$(gw_mac $A)")" -ge 1 ]; }
wait_until 10 "$CTRL_PID" kick_stop || fail "no Stop from A for the kick"
expect_eq "the kick ended nothing on B or C" 0 \
  "$(grep -c 'BROADCAST TO ALL LOGOUT' "$(gw_syslog $B)" "$(gw_syslog $C)" | awk -F: '{n += $2} END {print n}')"
finish
