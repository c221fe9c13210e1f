#!/bin/bash
# The DNS and DHCP server with the gateway's additions, and the status and logout pages, end to
# end:
#   sandbox.sh run --clients 2 -- sandbox_dns_test.sh VARNHOLT DNSMASQ FREERADIUS_SH
# dnsmasq serves the LAN from the gateway namespace and asks an upstream stand-in in the wan
# namespace; the client namespace asks names, takes a DHCP lease and browses; the daemon holds
# the client until its walled garden or a login lets it through.
set -u
BIN=$1 DNSMASQ=$2 FREERADIUS=$3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/dns
mkdir -p "$W/www"
echo "garden host" > "$W/www/index.html"

on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
client_curl() { on_client curl -s --max-time 12 --interface 10.200.0.11 "$@"; }
ask() { on_client python3 "$HERE/dns_peer.py" ask 10.200.0.1 "$@"; }
status_of() { client_curl -o /dev/null -w '%{http_code}' "http://$1/"; }
pre_rules() { iptables -t nat -S PRE_WHITELIST; }
forw_rules() { iptables -S FORW_WHITELIST; }

# The outside: web hosts on every test address, the upstream DNS server, FreeRADIUS.
many=$(seq -s, -f '192.0.2.%g' 100 139)
for a in 192.0.2.81 192.0.2.82 192.0.2.83 192.0.2.84 192.0.2.85 192.0.2.86 192.0.2.87 192.0.2.88 \
  ${many//,/ }; do
  ip -n "$SANDBOX_WAN_NS" addr add "$a/32" dev lo
done
ip netns exec "$SANDBOX_WAN_NS" python3 -m http.server 80 --bind 0.0.0.0 --directory "$W/www" \
  > "$W/http.log" 2>&1 &
http=$!
ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/dns_peer.py" serve 198.51.100.2 \
  www.garden.test=192.0.2.81 exact.test=192.0.2.82 garden.test=192.0.2.83 \
  UPPER.GARDEN.TEST=192.0.2.84 sub.exact.test=192.0.2.85 tcp.garden.test=192.0.2.86 \
  udp.garden.test=192.0.2.86 many.garden.test="$many" \
  "it's\$(touch\${IFS}/tmp/dns-pwned).garden.test=192.0.2.87" "a b.garden.test=192.0.2.88" \
  > "$W/dns.log" 2>&1 &
upstream=$!
cat > "$W/users" <<'USERS'
alice Cleartext-Password := "wonderland"
	Session-Timeout = 3600, Mikrotik-Rate-Limit = "2M/4M"
USERS
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
  { echo "FreeRADIUS did not start"; exit 1; }

# The DNS and DHCP server of the firmware, started as the platform starts it: as root.
printf '*.garden.test\nexact.test\n' > /etc/whitelist.txt
install -m 755 "$DNSMASQ" /usr/sbin/dnsmasq
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null \
  --no-resolv --no-hosts --server=198.51.100.2 --interface=br-lan --bind-interfaces \
  --dhcp-range=10.200.0.100,10.200.0.150,12h --dhcp-leasefile="$W/leases" \
  --user=root --group=root --pid-file="$W/dnsmasq.pid" > "$W/dnsmasq.out" 2>&1 &
dnsmasq=$!
stop_all() {
  "$FREERADIUS" stop "$W/radius"
  kill "$http" "$upstream" "$dnsmasq" ${daemon:+"$daemon"} 2>/dev/null
  wait "$http" "$upstream" "$dnsmasq" ${daemon:+"$daemon"} 2>/dev/null
}
trap stop_all EXIT
dnsmasq_up() { grep -q 'dnsmasq.*started, version' "$SANDBOX_SYSLOG"; }
wait_until 10 "$dnsmasq" dnsmasq_up && ok || { fail "dnsmasq did not start: $(cat "$W/dnsmasq.out")"; finish; }

# At its start the server made the walled-garden chains and the lease FIFO.
expect_eq "PRE_WHITELIST hook" "-A PREROUTING -j PRE_WHITELIST" "$(iptables -t nat -S PREROUTING | grep PRE_WHITELIST)"
expect_eq "FORW_WHITELIST hook" "-A FORWARD -j FORW_WHITELIST" "$(iptables -S FORWARD | grep FORW_WHITELIST)"
expect_eq "lease FIFO" "prw-------" "$(stat -c %A /tmp/new_macs)"

# A DHCP lease: the record reaches the FIFO in its format, with its NUL.
python3 - /tmp/new_macs "$W/lease-record" <<'PY' &
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
data, end = b"", time.time() + 20
while b"\0" not in data and time.time() < end:
    select.select([fd], [], [], 0.2)
    try:
        data += os.read(fd, 256)
    except BlockingIOError:
        pass
open(sys.argv[2], "wb").write(data)
PY
reader=$!
reader_open() { [ -n "$(ls -l /proc/$reader/fd 2>/dev/null | grep new_macs)" ]; }
wait_until 10 "$reader" reader_open
client_mac=$(ip -n "$SANDBOX_CLIENT_NS" -br link show eth0 | awk '{print toupper($3)}' | tr : -)
on_client timeout 20 busybox udhcpc -i eth0 -n -q -f -s /bin/true -t 5 -T 1 > "$W/udhcpc.out" 2>&1 ||
  fail "no lease: $(cat "$W/udhcpc.out")"
wait "$reader"
record=$(tr '\0' '\n' < "$W/lease-record")
[[ $record =~ ^\|$client_mac\|10\.200\.0\.1([0-4][0-9]|50)\|[0-9]{13}\|$ ]] && ok || fail "lease record [$record]"
expect_eq "record ends with its NUL" 00 "$(tail -c1 "$W/lease-record" | od -An -tx1 | tr -d ' ')"

# TCP questions (the hotspot firewall, up from here on, gives held clients DNS over UDP only).
# An address opened by the server's TCP child is known to the server itself.
expect_eq "TCP answer" 192.0.2.86 "$(ask tcp.garden.test --tcp)"
expect_eq "UDP answer" 192.0.2.86 "$(ask udp.garden.test)"
expect_eq "one nat rule for 192.0.2.86" 1 "$(pre_rules | grep -c -- '-d 192.0.2.86/32')"
# Bad input: an answer with 40 addresses opens 32.
ask many.garden.test --tcp > /dev/null
expect_eq "addresses of a large answer" 32 "$(pre_rules | grep -c -- '-d 192.0.2.1[0-3][0-9]/32')"
grep -q 'many.garden.test carries more than 32 addresses' "$SANDBOX_SYSLOG" && ok || fail "large answer not logged"

# The daemon: the hotspot firewall holds the client.
sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$BIN" > "$W/daemon.out" 2>&1 &
daemon=$!
portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081; }
wait_until 90 "$daemon" portal_up && ok ||
  { fail "web server not listening: $(cat "$W/daemon.out")"; finish; }
expect_eq "held before the answer" 302 "$(status_of 192.0.2.81)"

# Whitelisted names: the rules stand before the answer reaches the client.
expect_eq "wildcard answer" 192.0.2.81 "$(ask www.garden.test)"
grep -qF -- '-d 192.0.2.81/32 -m conntrack --ctstate INVALID,NEW,RELATED,ESTABLISHED -m comment --comment "www.garden.test, wildcard = *.garden.test" -j ACCEPT' <<<"$(pre_rules)" &&
  ok || fail "no nat rule for 192.0.2.81: $(pre_rules)"
grep -qF -- '-s 192.0.2.81/32 -m comment --comment "domain: www.garden.test ; wildcard: *.garden.test" -j ACCEPT' <<<"$(forw_rules)" &&
  ok || fail "no forward rule for 192.0.2.81: $(forw_rules)"
expect_eq "exact answer" 192.0.2.82 "$(ask exact.test)"
grep -qF -- '--comment "exact.test, wildcard = exact.test"' <<<"$(pre_rules)" && ok || fail "no rule for exact.test"
for a in 192.0.2.81 192.0.2.82; do expect_eq "$a reached without login" 200 "$(status_of $a)"; done

# Names that match no entry open nothing.
for q in garden.test UPPER.GARDEN.TEST sub.exact.test; do ask "$q" > /dev/null; done
for a in 192.0.2.83 192.0.2.84 192.0.2.85; do
  grep -q -- "-d $a/32" <<<"$(pre_rules)" && fail "$a opened" || ok
  expect_eq "$a still held" 302 "$(status_of $a)"
done

# Bad input: a name that quotes and substitutes is one quoted argument; a name with a blank
# opens nothing.
odd="it's\$(touch\${IFS}/tmp/dns-pwned).garden.test"
expect_eq "odd name answered" 192.0.2.87 "$(ask "$odd")"
# (iptables shows the quote as \'.)
grep -qF -- '--comment "it\'"'"'s$(touch${IFS}/tmp/dns-pwned).garden.test, wildcard = *.garden.test"' <<<"$(pre_rules)" &&
  ok || fail "odd name's rule: $(pre_rules | grep 192.0.2.87)"
[ -e /tmp/dns-pwned ] && fail "a name reached the shell" || ok
expect_eq "blank name answered" 192.0.2.88 "$(ask "a b.garden.test")"
grep -q -- "-d 192.0.2.88/32" <<<"$(pre_rules)" && fail "a name with a blank opened its address" || ok
grep -q "question 'a b.garden.test' (15 characters) opens nothing" "$SANDBOX_SYSLOG" && ok ||
  fail "name with a blank not logged"
expect_eq "server answers after bad input" 192.0.2.82 "$(ask exact.test)"
kill -0 "$dnsmasq" && ok || fail "dnsmasq ended: $(cat "$W/dnsmasq.out")"

# Status and logout: an admitted client sees its session, logs out, is held again, and the
# RADIUS server gets its Stop.
login=$(client_curl -i --resolve hotspot.varnholt.net:80:10.200.0.1 \
  "http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http%3A%2F%2F192.0.2.80%2F")
expect_eq "login" "HTTP/1.0 200 OK " "$(head -1 <<<"$login" | tr -d '\r')"
expect_eq "admitted" 200 "$(status_of 192.0.2.80)"
page=$(client_curl -i http://1.0.0.0/)
for part in "Ip: 10.200.0.11" "MAC: $client_mac" "Is-HTTPS: 1" '<td colspan="2" align="center">alice</td>' \
  '<th>Time&nbsp;</th><td>&nbsp;0.0' '<th>Download&nbsp;</th><td>&nbsp;4mbit</td>' \
  '<th>Data left&nbsp;</th><td>&nbsp;UNLIMITED</td>' "value='LOGOUT'"; do
  grep -qF -- "$part" <<<"$page" && ok || fail "status page lacks $part: $(head -c 400 <<<"$page")"
done
expect_eq "logoff keeps the session" 200 "$(status_of 192.0.2.80)"
bye=$(client_curl -i -X POST http://1.0.0.0/logout)
expect_eq "logout answer" "HTTP/1.0 302 Moved Temporarily " "$(head -1 <<<"$bye" | tr -d '\r')"
grep -qF "&error=&" <<<"$bye" && ok || fail "logout redirect: $(head -c 400 <<<"$bye")"
expect_eq "held again" 302 "$(status_of 192.0.2.80)"
stop_sent() { grep -qs 'Acct-Terminate-Cause = User-Request' "$W"/radius/log/radacct/*/detail-*; }
wait_until 5 "$daemon" stop_sent && ok || fail "no Stop with User-Request"

kill -0 "$daemon" && ok || fail "daemon ended: $(cat "$W/daemon.out")"
finish
