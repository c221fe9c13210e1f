#!/bin/bash
# Three gateways elect one master; only it talks to the controller, the others report to it; the
# master moves when it dies and moves back when it returns.
#   three_gateways_test.sh VARNHOLT CONTROLLER_STANDIN
set -u
DAEMON=$1 STANDIN=$2
SB_DIR=$(cd "$(dirname "$0")/../sandbox" && pwd)
. "$SB_DIR/checks.sh"
. "$(dirname "$0")/cluster_topology.sh"
trap topology_down EXIT

cluster_up || exit 1
has_msg() { grep -q "^msg from=$1:[0-9]* type=$2 .*${3:-}" "$CTRL_LOG"; }

wait_until 240 "$CTRL_PID" all_elect 192.168.50.12 || fail "no common master .12"
mark=$(wc -l < "$CTRL_LOG")  # a member may have reached the controller before the election
wait_until 60 "$CTRL_PID" has_msg 192.168.50.12 071 || fail "no statistics from the master"
MAC_A=$(gw_mac $A) MAC_C=$(gw_mac $C)
# The members report to the master, which forwards their statistics.
wait_until 90 "$CTRL_PID" has_msg 192.168.50.12 071 "012=$MAC_A" || fail "A's statistics not forwarded"
wait_until 60 "$CTRL_PID" has_msg 192.168.50.12 071 "012=$MAC_C" || fail "C's statistics not forwarded"
# The poller's findings: a status report on each peer, with the Wi-Fi state in its list forms.
wait_until 90 "$CTRL_PID" has_msg 192.168.50.12 004 "014=192.168.50.1	" ||
  fail "no status report on .1"
line=$(grep -m1 "type=004 .*014=192.168.50.1	" "$CTRL_LOG")
case $line in *"	022=<2>1*,2,6,11,	"*) ok ;; *) fail "channel list: $line" ;; esac
case $line in *"	023=<2>20,20,20,20,<TX2>0<TX0>0<TX0>0	"*) ok ;; *) fail "power list: $line" ;; esac
case $line in *"	016=0	010=$(gw_mac $B)	"*) ok ;; *) fail "reporter or role: $line" ;; esac
expect_eq "only the master reaches the controller" "" \
  "$(tail -n +$((mark + 1)) "$CTRL_LOG" | grep '^connect' | grep -v '=192.168.50.12:')"
grep -q "^connect from=192.168.50.12:" "$CTRL_LOG" && ok || fail "the master never connected"

# The master dies: the next one takes over and reaches the controller.
: > "$(gw_syslog $A)"
: > "$(gw_syslog $C)"
stop_gateway $B
wait_until 120 "$CTRL_PID" master_is $A 192.168.50.13 || fail "A did not follow .13"
wait_until 120 "$CTRL_PID" master_is $C 192.168.50.13 || fail "C did not elect itself"
wait_until 120 "$CTRL_PID" grep -q "^connect from=192.168.50.13:" "$CTRL_LOG" ||
  fail "the new master did not reach the controller"
wait_until 60 "$CTRL_PID" has_msg 192.168.50.13 071 "012=$MAC_A" || fail "A does not report to .13"

# It returns: the master moves back to it.
: > "$(gw_syslog $B)"
before=$(grep -c "MASTER IS : 192.168.50.12 " "$(gw_syslog $A)")
start_gateway $B
moved_back() {
  master_is $B 192.168.50.12 &&
    [ "$(grep -c "MASTER IS : 192.168.50.12 " "$(gw_syslog $A)")" -gt "$before" ] &&
    [ "$(grep -c "MASTER IS : 192.168.50.12 " "$(gw_syslog $C)")" -gt 0 ]
}
wait_until 240 "$CTRL_PID" moved_back || fail "the master did not move back to .12"
reconnected() { [ "$(grep -c "^connect from=192.168.50.12:" "$CTRL_LOG")" -ge 2 ]; }
wait_until 90 "$CTRL_PID" reconnected || fail "the returned master did not reach the controller"
finish
