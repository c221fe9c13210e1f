#!/bin/bash
# What one or a few clients can do to the others, with the real daemon, firewall and FreeRADIUS:
#   sandbox.sh run --clients 20 -- sandbox_capacity_test.sh VARNHOLT FREERADIUS_SH PORTAL_LOAD
# - 2000 connections from one held client (idle, headers a byte a second, or a login POST that
#   declares a body and sends none): another client's redirects are answered within 200 ms
#   (p99 of 100) and its login succeeds;
# - 500 wrong-password logins a second for 10 s from 10 clients: the same for another client
#   during the flood, and a login within 2 s of its end;
# - a flood of datagrams to the Disconnect port from an admitted client: another client's login
#   succeeds, and the firewall drops them before they reach the daemon.
set -u
BIN=$1 FREERADIUS=$2 LOAD=$3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/web-capacity
mkdir -p "$W"
P99_LIMIT_MS=200

printf 'alice Cleartext-Password := "wonderland"\n' > "$W/users"
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --users "$W/users" ||
  { echo "FreeRADIUS did not start"; exit 1; }
sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$BIN" > "$W/daemon.out" 2>&1 &
daemon=$!
loads=()
trap 'kill "${loads[@]}" 2>/dev/null; "$FREERADIUS" stop "$W/radius"; kill "$daemon" 2>/dev/null; wait' EXIT

on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
client() { echo "10.200.0.$((10 + $1))"; }
portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081; }
# The firewall comes up after the web server: wait for the guard this test is about.
guard_up() { iptables -S INP_HSINIT 2>/dev/null | grep -q connlimit; }
wait_until 90 "$daemon" portal_up && wait_until 60 "$daemon" guard_up && ok ||
  { fail "portal not up: $(tail -5 "$W/daemon.out")"; finish; }
# Every probe is a new connection: let the client namespace reuse its ports.
on_client sysctl -q -w net.ipv4.tcp_tw_reuse=1

# 100 redirects of CLIENT, INTERVAL_MS apart: all answered, the p99 within the limit.
redirects_answered() { # WHAT INTERVAL_MS CLIENT
  local out p99
  out=$(on_client "$LOAD" probe 100 "$2" "$(client "$3")" 192.0.2.80 80)
  echo "  $out"
  grep -q "probes: 100 answered 100 " <<<"$out" && ok || fail "$1: redirects not answered: $out"
  p99=$(sed -n 's/.* p99 \([0-9.]*\) ms.*/\1/p' <<<"$out")
  awk -v p="${p99:-9999}" -v l="$P99_LIMIT_MS" 'BEGIN { exit !(p < l) }' && ok ||
    fail "$1: redirect p99 ${p99} ms"
}
login_ok() { # CLIENT
  local out
  out=$(on_client "$LOAD" login "$(client "$1")" 10.200.0.1 8081 alice wonderland)
  echo "  $out"
  grep -q '^login: admitted' <<<"$out"
}
# Connections the gateway holds from CLIENT on the portal port; the firewall lets one client
# hold 8. The web server ends them after its request time-out and the load opens them again
# within a second.
held_from() {
  ss -Htn state established "( sport = :8081 )" dst "$(client "$1")" | wc -l
}
holding() { [ "$(held_from 0)" -ge 8 ]; }

# ---- one client holding connections
next_probe=11  # 1 to 10 are the flooders
for mode in idle slow post; do
  echo "== 2000 $mode connections from $(client 0)"
  on_client "$LOAD" hold "$mode" 2000 "$(client 0)" 192.0.2.80 80 30 > "$W/hold.$mode" 2>&1 &
  loads=($!)
  wait_until 10 "$daemon" holding && ok || fail "$mode: the client holds $(held_from 0) connections"
  redirects_answered "$mode" 20 "$next_probe"
  login_ok "$next_probe" && ok || fail "$mode: login of $(client $next_probe) failed"
  # Still held to the end: the answers came while the client held its connections.
  wait_until 6 "$daemon" holding && ok || fail "$mode: hold ended early ($(held_from 0) connections)"
  kill "${loads[@]}" 2>/dev/null; wait "${loads[@]}" 2>/dev/null; loads=()
  next_probe=$((next_probe + 1))
done

# ---- datagrams to the Disconnect port from an admitted client (the first probe client)
# What the daemon logs for such datagrams it receives (a line a second for each sender at the
# most); a server's reach it. Before the login flood, whose log lines would keep these waiting.
malformed() { grep -c 'malformed attributes' "$SANDBOX_SYSLOG"; }
ip netns exec "$SANDBOX_WAN_NS" "$LOAD" datagrams 1 192.0.2.11 198.51.100.1 3799 > /dev/null
seen() { [ "$(malformed)" -eq 1 ]; }
wait_until 20 "$daemon" seen && ok || fail "a server's malformed datagram logged $(malformed) times"
echo "== datagrams to 3799 from the admitted $(client 11)"
on_client "$LOAD" datagrams 500000 "$(client 11)" 10.200.0.1 3799 > "$W/datagrams" 2>&1 &
loads=($!)
login_ok "$next_probe" && ok || fail "datagrams: login of $(client $next_probe) failed"
kill -0 "${loads[0]}" 2>/dev/null && ok || fail "datagrams ended before the login: $(cat "$W/datagrams")"
wait "${loads[@]}"; loads=()
next_probe=$((next_probe + 1))
echo "  $(cat "$W/datagrams")"
# None of them reached the daemon.
expect_eq "datagrams logged by the daemon" 1 "$(malformed)"

# ---- a flood of wrong passwords
echo "== 500 wrong-password logins a second for 10 s from 10 clients"
flooders=()
for n in $(seq 1 10); do flooders+=("$(client "$n")"); done
on_client "$LOAD" flood 500 10 10.200.0.1 8081 alice wrong "${flooders[@]}" > "$W/flood" 2>&1 &
flood=$!
loads=($flood)
# Wait until the flood has the gateway asking FreeRADIUS (a pending login of a flooder).
flooding() { ss -Htn state established "( sport = :8081 )" | grep -Eq ' 10\.200\.0\.(1[1-9]|20):'; }
wait_until 5 "$daemon" flooding && ok || fail "flood: no connection of a flooder"
redirects_answered flood 50 "$next_probe"
kill -0 "$flood" 2>/dev/null && ok || fail "flood ended before the probes did: $(cat "$W/flood")"
login_ok "$next_probe" && ok || fail "flood: login of $(client $next_probe) failed"
wait "$flood"
loads=()
ended=$(date +%s%N)
echo "  $(cat "$W/flood")"
grep -q ' rejected' "$W/flood" && ok || fail "flood: no login reached FreeRADIUS: $(cat "$W/flood")"
grep -q ' 200 OK' "$W/flood" && fail "flood: a wrong password was admitted: $(cat "$W/flood")" || ok
next_probe=$((next_probe + 1))
login_ok "$next_probe" && ok || fail "after the flood: login of $(client $next_probe) failed"
after_ms=$(( ($(date +%s%N) - ended) / 1000000 ))
echo "  login done ${after_ms} ms after the flood's end"
[ "$after_ms" -lt 2000 ] && ok || fail "after the flood: login done only after ${after_ms} ms"

kill -0 "$daemon" && ok || fail "daemon ended: $(tail -5 "$W/daemon.out")"
finish
