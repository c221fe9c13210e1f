#!/bin/bash
# Checks, from inside a sandbox (`sandbox.sh run --clients 3 --wifi 1 -- selftest.sh`), that the
# stand-ins, the syslog capture and the namespaces behave as the tests rely on.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
expect_calls_line() { # LINE
  if grep -qxF -- "$1" "$SANDBOX_CALLS"; then ok; else fail "call log lacks [$1]"; fi
}

# ---- uci: one table of commands and what they print and return, run in order
export UCI_CONFIG_DIR=/etc/config
cat > /etc/config/t <<'UCI'
config main 'main'
	option name 'it'\''s'
	list dns '1.1.1.1'
	list dns '8.8.8.8'

config item
	option v 'first'

config item
	option v 'second'
UCI
# command | expected output | expected status
while IFS='|' read -r cmd want rc; do
  [ -z "$cmd" ] && continue
  out=$(eval "$cmd" 2>&1); got=$?
  expect_eq "uci [$cmd] output" "$want" "$(echo "$out" | tr '\n' ';' | sed 's/;$//')"
  expect_eq "uci [$cmd] status" "$rc" "$got"
done <<'TABLE'
uci get t.main|main|0
uci get t.main.name|it's|0
uci get t.main.dns|1.1.1.1 8.8.8.8|0
uci get t.@item[0].v|first|0
uci get t.@item[-1].v|second|0
uci get t.@item[1].v|second|0
uci get t.@item[2].v|uci: Entry not found|1
uci get t.main.missing|uci: Entry not found|1
uci -q get t.main.missing||1
uci get nosuch.main.x|uci: Entry not found|1
uci set t.main.name=changed||0
uci get t.main.name|changed|0
grep -c changed /etc/config/t|0|1
uci changes t|t.main.name='changed'|0
uci set t.extra=section||0
uci set t.extra.k=v1||0
uci get t.extra|section|0
uci add_list t.main.dns=9.9.9.9||0
uci get t.main.dns|1.1.1.1 8.8.8.8 9.9.9.9|0
uci del_list t.main.dns=8.8.8.8||0
uci get t.main.dns|1.1.1.1 9.9.9.9|0
uci add t item >/dev/null; uci set t.@item[-1].v=third; uci get t.@item[2].v|third|0
uci delete t.@item[0]||0
uci get t.@item[0].v|second|0
uci delete t.main.nothing|uci: Entry not found|1
uci set t.main.name=||0
uci get t.main.name|uci: Entry not found|1
uci commit t||0
uci changes t||0
grep -c "option k 'v1'" /etc/config/t|1|0
uci show t.main|t.main=main;t.main.dns='1.1.1.1' '9.9.9.9'|0
uci show t.@item[0]|t.@item[0]=item;t.@item[0].v='second'|0
uci get t.@item[-1].v|third|0
uci set 't.main.q=a b'"'"'c' && uci commit t && uci get t.main.q|a b'c|0
uci get 'bad/pkg.x'|uci: Invalid argument|1
uci batch <<< "set t.main.s='x y'\\''z'" && uci commit t && uci get t.main.s|x y'z|0
uci batch <<< $'get t.main.nothing\nset t.main.after=1'|uci: Entry not found|1
uci -q get t.main.after||1
TABLE
expect_calls_line "uci get 't.@item[-1].v'"
expect_calls_line "uci set 't.main.q=a b'\"'\"'c'"

# ---- each stand-in records its call; the dangerous ones do nothing
before_epoch=$(date +%s)
date -s "2001-01-01 00:00:00" >/dev/null 2>&1; expect_eq "date -s refused" 1 $?
date 010100002001 >/dev/null 2>&1; expect_eq "date MMDDhhmm refused" 1 $?
/usr/bin/date --set=2001-01-01 >/dev/null 2>&1; expect_eq "absolute date --set refused" 1 $?
now=$(date +%s)
[ "$now" -ge "$before_epoch" ] && [ $((now - before_epoch)) -lt 30 ] && ok || fail "clock moved: $now vs $before_epoch"
expect_eq "date reads pass through" "1970-01-01" "$(date -u -d @0 +%F)"
while read -r cmd; do
  eval "$cmd" >/dev/null 2>&1 </dev/null
  expect_calls_line "${cmd#/usr/*bin/}"  # shadowed absolute paths log the tool's name
done <<'CMDS'
date -s '2001-01-01 00:00:00'
insmod sch_htb
/usr/bin/killall -9 init
reboot
/usr/sbin/reboot -f
passwd root
sysupgrade -n -q /tmp/firmware.img
/usr/sbin/sysupgrade -T /tmp/firmware.img
wifi up
usbmode -s -v
uqmi -d /dev/cdc-wdm0 --get-signal-info
service dnsmasq restart
ifup wan
iw phy phy0 info
/etc/init.d/dnsmasq restart
/etc/init.d/network reload
/etc/init.d/odhcpd restart
/etc/init.d/firewall restart
/etc/init.d/hiddessid show_ssid
CMDS
echo "newpw" | passwd root >/dev/null; expect_eq "passwd exits 0" 0 $?
grep -q newpw "$SANDBOX_CALLS" && fail "passwd logged its standard input" || ok
kill -0 1 && ok || fail "init is gone"
expect_eq "insmod loads nothing" "" "$(grep -w sch_htb /proc/modules 2>/dev/null | head -1 | cut -d' ' -f1 | grep -v sch_htb)"

# ---- canned answers: a plain stub file and an executable stub
printf 'canned\n' > "$SANDBOX_ROOT/stub/usbmode"
expect_eq "plain stub" "canned" "$(usbmode -l)"
printf '#!/bin/sh\necho "args:$*"; exit 7\n' > "$SANDBOX_ROOT/stub/init.d/dnsmasq"
chmod +x "$SANDBOX_ROOT/stub/init.d/dnsmasq"
out=$(/etc/init.d/dnsmasq start); rc=$?
expect_eq "executable stub output" "args:start" "$out"
expect_eq "executable stub status" 7 "$rc"

# ---- platform queries
expect_eq "iwinfo lists radios" "wlan0 wlan0-1" "$(iwinfo | grep -v '^ ' | awk '{print $1}' | grep -v '^$' | tr '\n' ' ' | sed 's/ $//')"
expect_eq "iwinfo tx power" "20" "$(iwinfo wlan0 info | awk '/Tx-Power:/ {print $2}')"
expect_eq "wan mask" "24" "$(ubus call network.interface.wan status | jsonfilter -e '@["ipv4-address"][0].mask')"
expect_eq "wan address" "198.51.100.1" "$(ubus call network.interface.wan status | jsonfilter -e '@["ipv4-address"][0].address')"
expect_eq "legacy iptables" "legacy" "$(iptables --version | grep -o legacy)"
out=$(iptables -t nat -L NO_SUCH_CHAIN -nv 2>&1)
case $out in *"No chain/target/match"*) ok ;; *) fail "missing-chain text: $out" ;; esac

# ---- syslog: logger and the C library's syslog() arrive with their priority
logger -p user.info -t selftest "logger line"
python3 -c 'import syslog; syslog.openlog("VarnholtInf"); syslog.syslog(6, "0: Start 0")'
python3 -c 'import syslog; syslog.syslog(syslog.LOG_ERR, "an error")'
wait_for 5 grep -q '^<14>.*selftest: logger line$' "$SANDBOX_SYSLOG" && ok ||
  fail "logger line missing: $(cat "$SANDBOX_SYSLOG")"
wait_for 5 grep -q '^<14>.*VarnholtInf: 0: Start 0$' "$SANDBOX_SYSLOG" && ok || fail "syslog(6) line missing"
wait_for 5 grep -q '^<11>.*an error$' "$SANDBOX_SYSLOG" && ok || fail "syslog(3) line missing"

# ---- network: LAN, extra client addresses, admin addresses, WAN
reach() { # NS ADDR PORT: a TCP connect from NS to a listener on ADDR:PORT in the gateway
  python3 - "$2" "$3" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); s.settimeout(5)
c, _ = s.accept(); c.sendall(b"hi"); c.close()
PY
  local srv=$! got
  wait_for 5 listens "$3"
  got=$(ip netns exec "$1" python3 -c 'import socket,sys; s=socket.create_connection((sys.argv[1], int(sys.argv[2])), 3); print(s.recv(2).decode())' "$2" "$3" 2>&1)
  wait $srv
  echo "$got"
}
expect_eq "client reaches 10.200.0.1" hi "$(reach "$SANDBOX_CLIENT_NS" 10.200.0.1 8101)"
expect_eq "client reaches 10.200.2.1" hi "$(reach "$SANDBOX_CLIENT_NS" 10.200.2.1 8102)"
expect_eq "third client address" 1 "$(ip netns exec "$SANDBOX_CLIENT_NS" ip -o addr show | grep -c '10.200.0.12/')"
python3 - <<'PY' &
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.1", 8103)); s.listen(1); s.settimeout(5)
c, _ = s.accept(); c.sendall(c.getpeername()[0].encode()); c.close()
PY
srv=$!
wait_for 5 listens 8103
expect_eq "wan side reaches the gateway" "198.51.100.2" \
  "$(ip netns exec "$SANDBOX_WAN_NS" python3 -c 'import socket; s=socket.create_connection(("198.51.100.1", 8103), 3); print(s.recv(64).decode())' 2>&1)"
wait $srv
expect_eq "gateway default route" "198.51.100.2" "$(ip route show default | awk '{print $3}')"
expect_eq "forwarding" 1 "$(cat /proc/sys/net/ipv4/ip_forward)"
expect_eq "wan has no way out" "" "$(ip netns exec "$SANDBOX_WAN_NS" ip route show default)"
expect_eq "meminfo fixture" "MemTotal:         131072 kB" "$(head -1 /proc/meminfo)"
expect_eq "portal host resolves" "10.200.0.1" "$(getent hosts hotspot.varnholt.net | awk '{print $1}')"

finish
