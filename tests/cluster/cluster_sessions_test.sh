#!/bin/bash
# A client logs in on one member of a three-gateway cluster: the other two learn it once and
# hold its rules, only the gateway of the login sends the Accounting-Start. The device is then
# seen on another gateway, which takes the session over (Stop there, Start here); a kick from
# the controller reaches exactly the gateway it names and ends the session there. Real traffic
# of the session reaches the controller as C's statistics rates.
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
  gw_exec $n iptables-save -t nat | grep -q -- '-A HS_PRE_10.200.0.0_27 -s 10.200.0.10/32' && ok ||
    fail "gateway $n holds no rules for the client"
done
started() { radius_detail | grep -q 'Acct-Status-Type = Start'; }
wait_until 10 "$CTRL_PID" started || fail "no Accounting-Start"
expect_eq "one Accounting-Start" 1 "$(radius_detail | grep -c 'Acct-Status-Type = Start')"
radius_detail | grep -q "NAS-Identifier = \"$(gw_mac $C)\"" && ok || fail "the Start is not C's"

# iperf3 through C, both directions at once, at steady rates: a statistics message of C carries
# both rates within 10 % of what iperf3 measured, and none is above them by more.
ip -n "$WORLD_NS" route add 10.200.0.10/32 via ${GW_ADDRS[$C]}
for port in 5201 5202; do ip netns exec "$WORLD_NS" iperf3 -s -D -B $WORLD_ADDR -p $port; done
wait_until 10 "$CTRL_PID" listens 5201 "$WORLD_NS" && wait_until 10 "$CTRL_PID" listens 5202 "$WORLD_NS" ||
  fail "no iperf3 servers"
mark=$(wc -l < "$CTRL_LOG")
iperf_from_c() { # PORT OUTPUT IPERF3-OPTIONS...
  local port=$1 out=$2
  shift 2
  ip netns exec "$(client_ns $C)" timeout 90 iperf3 -c $WORLD_ADDR -p "$port" -B 10.200.0.10 \
    -t 50 --json "$@" > "$out"
}
iperf_from_c 5201 "$TOPO_DIR/down.json" -b 16M -R & down_run=$!
iperf_from_c 5202 "$TOPO_DIR/up.json" -b 4M & up_run=$!
wait $down_run && wait $up_run && ok || fail "iperf3 through C failed"
received_rate() { python3 -c 'import json, sys
s = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(int(s["bytes"] / s["seconds"]))' "$1"; }
down_rate=$(received_rate "$TOPO_DIR/down.json") up_rate=$(received_rate "$TOPO_DIR/up.json")
# C's 072 and 073 since the mark, one "download upload" pair a line.
c_rates() {
  tail -n +$((mark + 1)) "$CTRL_LOG" | grep "^msg from=[^ ]* type=071 .*012=$(gw_mac $C)" |
    sed -E 's/.*\t072=([0-9]+)\t073=([0-9]+).*/\1 \2/'
}
near() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= 0.9 * b && a <= 1.1 * b) }'; }
matching_rates() {
  local d u
  while read -r d u; do near "$d" "$down_rate" && near "$u" "$up_rate" && return 0; done < <(c_rates)
  return 1
}
wait_until 150 "$CTRL_PID" matching_rates ||
  fail "no statistics of C near iperf3's $down_rate down, $up_rate up B/s: $(c_rates | tr '\n' ';')"
echo "iperf3 through C: $down_rate down, $up_rate up B/s; C's statistics: $(c_rates | tr '\n' ';')"
expect_eq "no rate of C above iperf3's by more than 10 %" "" \
  "$(c_rates | awk -v d="$down_rate" -v u="$up_rate" '$1 > 1.1 * d || $2 > 1.1 * u')"
ip -n "$WORLD_NS" route del 10.200.0.10/32

# The device shows up at A: C hands its session over and A takes it.
client_mac=$(ip -n "$(client_ns $C)" -br link show eth0 | awk '{print toupper($3)}' | tr : -)
# What C's counting rule holds for the idle device: the Stop of the hand-over carries it, to
# within a packet.
counted_down=$(gw_exec $C iptables -t mangle -L HS_DN_10.200.0.0_27 -v -x -n |
  awk '$9 == "10.200.0.10" { print $2; exit }')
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
stop_down=$(radius_detail | awk -v RS= -v nas="NAS-Identifier = \"$(gw_mac $C)\"" '
  index($0, "Acct-Status-Type = Stop") && index($0, nas) {
    octets = match($0, /Acct-Output-Octets = [0-9]+/) ? substr($0, RSTART + 21, RLENGTH - 21) : 0
    words = match($0, /Acct-Output-Gigawords = [0-9]+/) ? substr($0, RSTART + 24, RLENGTH - 24) : 0
    printf "%.0f\n", words * 4294967296 + octets }')
awk -v a="${stop_down:-0}" -v b="${counted_down:-0}" 'BEGIN { exit !(b > 0 && a - b <= 1500 && b - a <= 1500) }' &&
  ok || fail "C's Stop carries $stop_down output octets, its counting rule held $counted_down"
echo "hand-over: C's counting rule held $counted_down octets for the device, its Stop carries $stop_down"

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
