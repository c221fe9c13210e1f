#!/bin/bash
# The daemon's RADIUS client in the sandbox:
#   sandbox.sh run -- sandbox_daemon_test.sh VARNHOLT FREERADIUS_SH
# FreeRADIUS runs in the wan namespace on 192.0.2.10, the daemon in the gateway namespace. The
# daemon announces itself with Accounting-On; radclient's Disconnect-Requests to port 3799 are
# answered only when they come from the configured server's address, and one that names a
# logged-in client ends its session (Stop with Admin-Reset) and holds the client again; a copy
# of that request sent after the client logged in again gets the same ACK and ends nothing. The
# user's Accept carries no rate attributes (FreeRADIUS's plain reply): the client is admitted
# unshaped and reaches the outside web host.
set -u
BIN=$1 FREERADIUS=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/radius-daemon
mkdir -p "$W"

printf 'alice Cleartext-Password := "wonderland"\n\tSession-Timeout = 3600\n' > "$W/users"
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
  { echo "FreeRADIUS did not start"; exit 1; }

ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/../web/login_page.py" 192.0.2.80 80 &

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$BIN" > "$W/daemon.out" 2>&1 &
daemon=$!
trap '"$FREERADIUS" stop "$W/radius"; kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

detail() { cat "$W"/radius/log/radacct/*/detail-* 2>/dev/null; }
accounting_on() { detail | grep -q 'Acct-Status-Type = Accounting-On'; }
wait_until 90 "$daemon" accounting_on && ok ||
  { fail "no Accounting-On (daemon $(kill -0 $daemon 2>/dev/null && echo running || echo ended))"; cat "$W/daemon.out"; finish; }
identity=$(cat /sys/class/net/br-lan/address | tr a-f A-F | tr : -)
detail | grep -qF "NAS-Identifier = \"$identity\"" && ok || fail "Accounting-On without the gateway id"
ss -Hlun 'sport = :3799' | grep -q 3799 && ok || fail "nothing listens on UDP 3799"

# radclient in the wan namespace; with FROM_SERVER its datagrams leave from 192.0.2.10.
wan() { ip netns exec "$SANDBOX_WAN_NS" "$@"; }
wan_dev=$(ip -n "$SANDBOX_WAN_NS" -o route get 198.51.100.1 | sed -n 's/.* dev \([^ ]*\).*/\1/p')
disconnect() { # FRAMED_IP -> radclient's output
  echo "Framed-IP-Address = $1, Event-Timestamp = $(date +%s)" |
    wan radclient -r 1 -t 2 198.51.100.1:3799 disconnect vorpal 2>&1
}
out=$(disconnect 10.200.0.10)
grep -q Received <<<"$out" && fail "answered a stranger: $out" || ok
ip -n "$SANDBOX_WAN_NS" route replace 198.51.100.1/32 dev "$wan_dev" src 192.0.2.10
out=$(disconnect 10.200.0.99)
grep -q 'Received Disconnect-NAK' <<<"$out" && ok || fail "no NAK for an unknown client: $out"

# A logged-in client, then the server ends its session.
client_curl() { ip netns exec "$SANDBOX_CLIENT_NS" curl -s --max-time 12 "$@"; }
portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081; }
wait_until 30 "$daemon" portal_up && ok || fail "portal not listening"
reply=$(client_curl -i --resolve hotspot.varnholt.net:80:10.200.0.1 \
  "http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http%3A%2F%2F192.0.2.80%2F")
expect_eq "login status" "HTTP/1.0 200 OK " "$(head -1 <<<"$reply" | tr -d '\r')"
started() { detail | grep -q 'Acct-Status-Type = Start'; }
wait_until 5 "$daemon" started && ok || fail "no Accounting-Start"
expect_eq "admitted client reaches the outside host" "outside web host" \
  "$(client_curl --max-time 2 http://192.0.2.80/ | sed -n 's|.*<h1>\(.*\)</h1>.*|\1|p')"
grep -q 'admitted unshaped' "$SANDBOX_SYSLOG" && ok || fail "no log line for the unshaped admission"

# The same bytes every time: a Disconnect-Request with a fixed identifier and Event-Timestamp,
# sent from the server's address; prints the answer's code, or "none".
stamp=$(date +%s)
raw_disconnect() { # FRAMED_IP ID STAMP
  wan python3 - "$@" <<'PY'
import hashlib, socket, struct, sys
ip, ident, stamp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
attrs = bytes([8, 6]) + socket.inet_aton(ip) + bytes([55, 6]) + struct.pack("!I", stamp)
head = struct.pack("!BBH", 40, ident, 20 + len(attrs))
auth = hashlib.md5(head + bytes(16) + attrs + b"vorpal").digest()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.10", 0))
s.settimeout(3)
s.sendto(head + auth + attrs, ("198.51.100.1", 3799))
try:
    print(s.recv(4096)[0])
except socket.timeout:
    print("none")
PY
}
expect_eq "ACK for the logged-in client" 41 "$(raw_disconnect 10.200.0.10 201 "$stamp")"
stopped() { detail | grep -q 'Acct-Terminate-Cause = Admin-Reset'; }
wait_until 5 "$daemon" stopped && ok || fail "no Stop with Admin-Reset"
expect_eq "client held again" "HTTP/1.0 302 Moved Temporarily " \
  "$(client_curl -i http://192.0.2.80/ | head -1 | tr -d '\r')"
out=$(disconnect 10.200.0.10)
grep -q 'Received Disconnect-NAK' <<<"$out" && ok || fail "second Disconnect not refused: $out"

# Logged in again, the first request's copy (a server's retransmission, or a replay) gets the
# answer it got then, and the new session runs on.
reply=$(client_curl -i --resolve hotspot.varnholt.net:80:10.200.0.1 \
  "http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http%3A%2F%2F192.0.2.80%2F")
expect_eq "second login status" "HTTP/1.0 200 OK " "$(head -1 <<<"$reply" | tr -d '\r')"
expect_eq "copy of the answered request" 41 "$(raw_disconnect 10.200.0.10 201 "$stamp")"
expect_eq "new session after the copy" "outside web host" \
  "$(client_curl --max-time 2 http://192.0.2.80/ | sed -n 's|.*<h1>\(.*\)</h1>.*|\1|p')"
expect_eq "Stops with Admin-Reset" 1 "$(detail | grep -c 'Acct-Terminate-Cause = Admin-Reset')"

grep -q 'Failed to create radius' "$SANDBOX_SYSLOG" && fail "RADIUS handle not made" || ok
kill -0 "$daemon" && ok || fail "daemon ended: $(cat "$W/daemon.out")"
finish
