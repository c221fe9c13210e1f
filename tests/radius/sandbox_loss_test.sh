#!/bin/bash
# Accounting that loses nothing, with the real daemon and FreeRADIUS:
#   sandbox.sh run --clients 20 -- sandbox_loss_test.sh VARNHOLT FREERADIUS_SH
# First, with 30 % of the datagrams to both RADIUS ports dropped in the wan namespace (an
# iptables statistic rule), 20 clients log in one after the other: all are admitted, and once
# their 5-second sessions have timed out, the detail file holds a Start and a Stop for each, one
# session per client (the loss ends after two minutes: what it took by then is sent again).
# Then, without the loss, 20 clients log in again and FreeRADIUS stops: the 10 sessions of 20 s
# end during the outage, and when it is back, their Stops (with the Acct-Delay-Time they
# waited) reach the detail file. The outage here lasts as long as the short sessions take to
# end, not minutes: the queue's longest wait is 60 s, so a longer one only adds waiting.
set -u
BIN=$1 FREERADIUS=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/radius-loss
mkdir -p "$W"

cat > "$W/users" <<'USERS'
short Cleartext-Password := "brief"
	Session-Timeout = 5
medium Cleartext-Password := "middling"
	Session-Timeout = 20
long Cleartext-Password := "lasting"
	Session-Timeout = 3600
USERS
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
  { echo "FreeRADIUS did not start"; exit 1; }
wan() { ip netns exec "$SANDBOX_WAN_NS" "$@"; }
wan python3 "$HERE/../web/login_page.py" 192.0.2.80 80 &
loss_rule=(INPUT -p udp -m multiport --dports 1812,1813 -m statistic --mode random
  --probability 0.3 -j DROP)
wan iptables -A "${loss_rule[@]}" || { echo "no loss rule"; exit 1; }

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
# Both configured servers are this FreeRADIUS: a request that fails over to the second goes to
# the same one, so every send can get through the lossy link.
sed -i 's/^rad_server2 = .* ;$/rad_server2 = 192.0.2.10 ;/' /etc/varnholtconfig.ini
"$BIN" > "$W/daemon.out" 2>&1 &
daemon=$!
trap '"$FREERADIUS" stop "$W/radius"; kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081; }
wait_until 90 "$daemon" portal_up && ok ||
  { fail "portal not listening"; cat "$W/daemon.out"; finish; }

address() { echo "10.200.0.$((10 + $1))"; }
login() { # N USER PASSWORD -> the HTTP status line
  ip netns exec "$SANDBOX_CLIENT_NS" curl -s -i --max-time 12 --interface "$(address "$1")" \
    --resolve hotspot.varnholt.net:80:10.200.0.1 \
    "http://hotspot.varnholt.net/linkloginonly?username=$2&password=$3&dst=http%3A%2F%2F192.0.2.80%2F" |
    head -1 | tr -d '\r'
}
held() { # N: the client is redirected to the login page again
  ip netns exec "$SANDBOX_CLIENT_NS" curl -s -i --max-time 5 --interface "$(address "$1")" \
    http://192.0.2.80/ | head -1 | grep -q '302'
}
# "STATUS SESSION-ID FRAMED-IP DELAY" for each accounting block of the detail file.
records() {
  cat "$W"/radius/log/radacct/*/detail-* 2>/dev/null | awk '
    /Acct-Status-Type = / { status = $3 }
    /Acct-Session-Id = / { id = substr($0, index($0, "= ") + 2); gsub(/ /, "_", id) }
    /Framed-IP-Address = / { ip = $3 }
    /Acct-Delay-Time = / { delay = $3 }
    /^$/ { if (status != "") print status, id, ip, delay + 0; status = id = ip = ""; delay = 0 }'
}
# Sessions (by Acct-Session-Id) with both a Start and a Stop among the clients FROM..TO.
closed_sessions() { # FROM TO
  records | awk -v from="$1" -v to="$2" '
    { split($3, a, "."); n = a[4] - 10 }
    n >= from && n <= to && $1 == "Start" { start[$2] = 1 }
    n >= from && n <= to && $1 == "Stop" { stop[$2] = 1 }
    END { c = 0; for (s in start) if (s in stop) ++c; print c }'
}
sessions_per_client() { # STATUS -> distinct clients and distinct sessions, "CLIENTS SESSIONS"
  records | awk -v status="$1" '$1 == status { ip[$3] = 1; id[$2] = 1 }
    END { print length(ip), length(id) }'
}

# ---- 30 % loss ----
admitted=0
for n in $(seq 0 19); do
  status=$(login "$n" short brief)
  if [ "$status" == "HTTP/1.0 200 OK " ]; then admitted=$((admitted + 1)); else echo "login $n: $status"; fi
done
expect_eq "logins admitted through 30 % loss" 20 "$admitted"
echo "loss phase: 20 logins done after ${SECONDS}s"
# A request that keeps losing waits up to 60 s between sends: so the loss lasts two minutes,
# and then the link heals, after which every request still waiting is in at its next send.
all_closed() { [ "$(closed_sessions 0 19)" -ge 20 ]; }
wait_until 120 "$daemon" all_closed ||
  echo "loss phase: $(closed_sessions 0 19) of 20 sessions closed after two minutes of loss"
dropped=$(wan iptables -L INPUT -v -x -n | awk '/statistic/ { print $1 }')
[ "${dropped:-0}" -gt 0 ] && ok || fail "the loss rule dropped nothing"
wan iptables -D "${loss_rule[@]}"
wait_until 240 "$daemon" all_closed && ok || {
  fail "sessions with Start and Stop: $(closed_sessions 0 19) of 20"
  records
  grep -iE "radius|acct|accounting|stop" "$W/daemon.out" | tail -40
}
expect_eq "one session per client (Starts)" "20 20" "$(sessions_per_client Start)"
expect_eq "one session per client (Stops)" "20 20" "$(sessions_per_client Stop)"
echo "loss phase: $dropped datagrams dropped, $(records | wc -l) accounting records, ${SECONDS}s"
records > "$W/before-outage"

# ---- FreeRADIUS away while sessions end ----
for n in $(seq 0 19); do
  if [ "$n" -lt 10 ]; then status=$(login "$n" medium middling); else status=$(login "$n" long lasting); fi
  expect_eq "login $n before the outage" "HTTP/1.0 200 OK " "$status"
done
starts() { [ "$(records | awk '$1 == "Start"' | awk '{print $2}' | sort -u | wc -l)" -ge 40 ]; }
wait_until 30 "$daemon" starts && ok || fail "Starts of the second logins missing"
"$FREERADIUS" stop "$W/radius"
ended_during_outage() {
  local n
  for n in $(seq 0 9); do held "$n" || return 1; done
}
wait_until 60 "$daemon" ended_during_outage && ok || fail "short sessions did not end"
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
  { fail "FreeRADIUS did not start again"; finish; }
outage_closed() { [ "$(closed_sessions 0 9)" -ge 20 ]; }
wait_until 150 "$daemon" outage_closed && ok ||
  fail "short sessions with Start and Stop after the outage: $(closed_sessions 0 9) of 20"
waited=$(records | grep -vxFf "$W/before-outage" | awk '$1 == "Stop" && $4 > 0' | wc -l)
[ "$waited" -ge 10 ] && ok || fail "Stops that tell they waited: $waited"
held 15 && fail "a long session ended with the outage" || ok
echo "outage phase: Stops in after ${SECONDS}s of the test"
kill -0 "$daemon" && ok || fail "daemon ended: $(cat "$W/daemon.out")"
finish
