#!/bin/bash
# A gateway cut off from the others for longer than the link's time-outs elects itself and
# reaches the controller on its own; once the partition heals, one master remains, and the
# session that was running on the cut-off gateway is neither lost nor counted twice.
#   cluster_partition_test.sh VARNHOLT CONTROLLER_STANDIN
set -u
DAEMON=$1 STANDIN=$2
SB_DIR=$(cd "$(dirname "$0")/../sandbox" && pwd)
. "$SB_DIR/checks.sh"
. "$(dirname "$0")/cluster_topology.sh"
trap topology_down EXIT

cluster_up radius || exit 1
wait_until 240 "$CTRL_PID" all_elect 192.168.50.12 || fail "no common master .12"
wait_until 60 "$CTRL_PID" portal_up $A || fail "no portal on A"
expect_eq "login on A" "HTTP/1.0 200 OK " "$(client_login $A)"

for n in $A $B $C; do : > "$(gw_syslog $n)"; done
cut_off_gateway $A
wait_until 120 "$CTRL_PID" master_is $A 192.168.50.1 || fail "the cut-off gateway did not elect itself"
cut=$(wc -l < "$CTRL_LOG")
alone() { tail -n +$((cut + 1)) "$CTRL_LOG" | grep -q "^connect from=192.168.50.1:"; }
wait_until 90 "$CTRL_PID" alone || fail "the cut-off gateway did not reach the controller"
# The others keep their master meanwhile.
expect_eq "B and C keep .12" "" "$(grep -h 'MASTER IS' "$(gw_syslog $B)" "$(gw_syslog $C)")"

heal_partition
wait_until 120 "$CTRL_PID" master_is $A 192.168.50.12 || fail "A did not rejoin .12"
healed=$(wc -l < "$CTRL_LOG")
left() { tail -n +$((cut + 1)) "$CTRL_LOG" | grep -q "^gone from=192.168.50.1:"; }
wait_until 60 "$CTRL_PID" left || fail "A kept its controller connection after the heal"
# One master: only .12 sends statistics of its own from here on.
reporters() {
  tail -n +$((healed + 1)) "$CTRL_LOG" | grep '^msg .*type=071' | sed 's/^msg from=//; s/:.*//' | sort -u
}
stats_after_heal() { [ "$(tail -n +$((healed + 1)) "$CTRL_LOG" | grep -c 'type=071')" -ge 3 ]; }
wait_until 90 "$CTRL_PID" stats_after_heal || fail "no statistics after the heal"
expect_eq "one master after the heal" "192.168.50.12" "$(reporters)"
# A's session ran through it all, accounted once.
expect_eq "one Accounting-Start" 1 "$(radius_detail | grep -c 'Acct-Status-Type = Start')"
expect_eq "no Accounting-Stop" 0 "$(radius_detail | grep -c 'Acct-Status-Type = Stop')"
gw_exec $A iptables-save -t nat | grep -q -- '-A HS_PRE_10.200.0.0_27 -s 10.200.0.10/32' && ok ||
  fail "A lost the session's rules"
finish
