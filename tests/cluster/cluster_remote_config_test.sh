#!/bin/bash
# The controller configures one member of a three-gateway cluster through the master: the
# member's Wi-Fi options, configuration keys and walled garden change and it asks for a reboot;
# an update-now request without an announced update does nothing; the master and the other
# member change nothing. After a restart of the member's daemon the changes are still in force.
# The other member, which found a newer firmware on the update server soon after boot, ends its
# daemon for the update when the controller asks for it.
#   cluster_remote_config_test.sh VARNHOLT CONTROLLER_STANDIN
set -u
DAEMON=$1 STANDIN=$2
SB_DIR=$(cd "$(dirname "$0")/../sandbox" && pwd)
. "$SB_DIR/checks.sh"
. "$(dirname "$0")/cluster_topology.sh"
trap topology_down EXIT

# A 002 for the stand-in's commands file from TAG VALUE pairs (a line feed goes as "\x0a").
remote_config_frame() {
  local text='\x013\x05002\x02'
  while [ $# -ge 2 ]; do
    text+=$(printf '\\x09%s%03d%s' "$1" "${#2}" "${2//$'\n'/\\x0a}")
    shift 2
  done
  printf '%s\\x03\\x04' "$text"
}
calls() { cat "$(gw_dir "$1")/calls.log"; }
# What a gateway's remote configuration could change, as one text.
settings_of() {
  gw_exec "$1" /bin/bash -c 'md5sum /etc/varnholtconfig.ini /etc/whitelist.txt /etc/dnsmasq.conf;
    uci -q get wireless.default_radio0.ssid; uci -q get wireless.radio0.channel'
}

cluster_prepare || exit 1
# The update server offers 1.0.23 to A alone: only A resolves its name and trusts its
# certificate. A checks for updates on its sixth timer pass, soon after boot (the uptime
# fixture), keeps the update for later (auto_update off), and runs in the foreground, so that
# its job ends with the daemon's status.
update_www=$TOPO_DIR/update-www
mkdir -p "$update_www/download/zelkora"
echo 1.0.23 > "$update_www/download/zelkora/latest_zelkora_ver.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=update.varnholt.net -addext subjectAltName=DNS:update.varnholt.net \
  -keyout "$TOPO_DIR/update-key.pem" -out "$TOPO_DIR/update-cert.pem" >/dev/null 2>&1 ||
  fail "no update server certificate"
ip netns exec "$WORLD_NS" "$SB_DIR/../supervisor/update_server.py" "$update_www" \
  "$TOPO_DIR/update-cert.pem" "$TOPO_DIR/update-key.pem" 192.168.50.254 443 8443 \
  > "$TOPO_DIR/update-server.out" 2>&1 &
update_server_ready() { grep -q ready "$TOPO_DIR/update-server.out"; }
wait_until 10 $! update_server_ready || fail "no update server: $(cat "$TOPO_DIR/update-server.out")"
gw_exec $A /bin/bash -c '
  set -e
  sed -i -e "s/^is_service = 1 ;/is_service = 0 ;/" \
    -e "s/^auto_update = 1 ;/auto_update = 0 ;\nfirst_update_check_tick = 5 ;/" /etc/varnholtconfig.ini
  echo "192.168.50.254 update.varnholt.net" >> /etc/hosts
  echo "120.00 110.00" > /tmp/uptime
  mount --bind /tmp/uptime /proc/uptime' || fail "A not prepared for the update"
SSL_CERT_FILE=$TOPO_DIR/update-cert.pem start_gateway $A &
a_job=$!
start_gateways $B $C
wait_until 240 "$CTRL_PID" all_elect 192.168.50.12 || fail "no common master .12"
# B is the master: the message names C, so it has to pass through B.
wait_until 120 "$CTRL_PID" reports_via_master $C || fail "C does not report to the master"
before_a=$(settings_of $A) before_b=$(settings_of $B)

custom=$'garden.example\n198.51.100.77\n'
frame=$(remote_config_frame 012 "$(gw_mac $C)" 017 "Remote Cafe" 022 6 036 1200 040 1 048 "$custom" \
  083 1 026 1)
echo "192.168.50.12 $frame" >> "$CTRL_COMMANDS"
rebooted() { calls $C | grep -qx reboot; }
wait_until 60 "$CTRL_PID" rebooted || fail "C did not ask for a reboot"
# The reboot comes after the update-now request, which C, without an announced update, passed by.
gw_daemon_pid $C > /dev/null && ok || fail "C's daemon ended"
grep -q "remote configuration: updating" "$(gw_syslog $C)" && fail "C started an update" || ok

expect_eq "C's SSID" "Remote Cafe" "$(gw_exec $C uci -q get wireless.default_radio0.ssid)"
expect_eq "C's channel" 6 "$(gw_exec $C uci -q get wireless.radio0.channel)"
calls $C | grep -qx "uci set 'wireless.default_radio0.ssid=Remote Cafe'" && ok ||
  fail "the SSID was not set as one argument"
calls $C | grep -qx wifi && ok || fail "C did not reload Wi-Fi"
gw_exec $C grep -qx 'max_inactive_time = 1200 ;' /etc/varnholtconfig.ini && ok ||
  fail "C's configuration: $(gw_exec $C grep max_inactive /etc/varnholtconfig.ini)"
expect_eq "C's configuration file mode" 600 "$(gw_exec $C stat -c %a /etc/varnholtconfig.ini)"
list=$(gw_exec $C cat /etc/whitelist.txt)
case $list in "#FACEBOOK"$'\n'*$'\n#VARNHOLT\n'*$'\n#########\n'"garden.example"$'\n'"198.51.100.77") ok ;;
  *) fail "C's walled garden: $list" ;; esac
expect_eq "A changed nothing" "$before_a" "$(settings_of $A)"
expect_eq "B changed nothing" "$before_b" "$(settings_of $B)"
expect_eq "no reboot on A or B" 0 "$(cat "$(gw_dir $A)/calls.log" "$(gw_dir $B)/calls.log" | grep -cx reboot)"

# A restart of C's daemon: the configuration reads back and the walled garden is in the rules.
stop_gateway $C
mark=$(wc -l < "$CTRL_LOG")
start_gateway $C
garden_rule() { gw_exec $C iptables-save -t filter | grep -q -- '-A FORW_WHITELIST -d 198.51.100.77/32 -j ACCEPT'; }
wait_until 120 "$CTRL_PID" garden_rule || fail "no walled-garden rule on C after its restart"
# The master reports what C answers about itself.
reported() {
  tail -n +$((mark + 1)) "$CTRL_LOG" | grep "^msg from=192.168.50.12:[0-9]* type=004 .*014=192.168.50.13	" |
    grep "	017=Remote Cafe	" | grep "	036=1200	" | grep -q "	040=1	"
}
wait_until 180 "$CTRL_PID" reported || fail "C's settings not reported after its restart: $(
  tail -n +$((mark + 1)) "$CTRL_LOG" | grep 'type=004 .*014=192.168.50.13	' | tail -1)"

# A's update: the master reports it available, the controller asks for it, A's daemon ends with
# status 0 for the supervisor to flash it, and the others keep running.
update_reported() {
  grep "^msg from=192.168.50.12:[0-9]* type=004 .*	014=192.168.50.1	" "$CTRL_LOG" |
    grep -qE "	082=1(	|$)"
}
wait_until 120 "$CTRL_PID" update_reported || fail "A's update not reported: $(
  grep 'type=004 .*014=192.168.50.1	' "$CTRL_LOG" | tail -1)"
echo "192.168.50.12 $(remote_config_frame 012 "$(gw_mac $A)" 083 1)" >> "$CTRL_COMMANDS"
a_ended() { ! kill -0 "$a_job" 2>/dev/null; }
if wait_for 60 a_ended; then
  wait "$a_job"
  expect_eq "status of A's daemon" 0 $?
else
  fail "A's daemon did not end for the update"
fi
grep -q "remote configuration: updating to 1.0.23" "$(gw_syslog $A)" && ok ||
  fail "A did not log the update"
gw_daemon_pid $B > /dev/null && gw_daemon_pid $C > /dev/null && ok || fail "B or C ended with A"
finish
