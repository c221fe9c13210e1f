#!/bin/bash
# What one or a few clients can do to the others, with the real daemon, firewall and FreeRADIUS:
#   sandbox.sh run --clients 20 -- sandbox_capacity_test.sh VARNHOLT FREERADIUS_SH PORTAL_LOAD
# - 2000 connections from one held client (idle, headers a byte a second, or a login POST that
#   declares a body and sends none): another client's redirects are answered within 200 ms
#   (p99 of 100) and its login succeeds;
# - 250 clients each holding one connection that sends nothing on every web port (80, 8081 and
#   the TLS port 8082, where no handshake starts), through the end of the kernel's wait for
#   their first byte: another client's redirects and 20 logins of others have their p99 within
#   1 s;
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
# The N-th client address, as the sandbox numbers them.
client() { local n=$((10 + $1)); echo "10.200.$((n / 256)).$((n % 256))"; }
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
held_from() {  # also those the kernel keeps until they send something
  ss -Htn state established state syn-recv "( sport = :8081 )" dst "$(client "$1")" | wc -l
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

# ---- 250 clients each holding one silent connection on every web port
# Clients 21 on, past the gateway's own addresses 10.200.1.0/30; the probes and logins below
# come from clients 280 on.
silent=()
for n in $(seq 21 279); do
  case $(client "$n") in 10.200.1.[0-3]) continue ;; esac
  silent+=("$(client "$n")")
  [ "${#silent[@]}" -eq 250 ] && break
done
sources=$(IFS=,; echo "${silent[*]}")
# Connections of the silent clients that the gateway holds or keeps (the held clients' port 80
# leads to the portal port).
kept() {
  ss -Htn state established state syn-recv "( sport = :80 or sport = :8081 or sport = :8082 )" |
    awk -v list=",$sources," 'index(list, "," substr($NF, 1, index($NF, ":") - 1) ",")' | wc -l
}
all_kept() { [ "$(kept)" -ge 750 ]; }
silent_state() {
  echo "kept $(kept) connections; $(ss -Htan | awk '{print $1}' | sort | uniq -c | tr '\n' ' ')"
  tail -3 "$W"/silent.*
}
echo "== 250 clients, one silent connection each on ports 80, 8081 and 8082"
started=$(date +%s)
for port in 80 8081 8082; do
  on_client "$LOAD" hold idle 1 "$sources" 10.200.0.1 "$port" 60 > "$W/silent.$port" 2>&1 &
  loads+=($!)
done
wait_until 20 "$daemon" all_kept && ok || fail "silent: $(silent_state)"
# 100 redirects 250 ms apart take past the 15 s after which the kernel hands the silent
# connections over and the gateway closes them (they are opened again at once).
redirects_limit=$P99_LIMIT_MS P99_LIMIT_MS=1000
redirects_answered silent 250 280
P99_LIMIT_MS=$redirects_limit
login_ms=()
for n in $(seq 281 300); do
  out=$(on_client "$LOAD" login "$(client "$n")" 10.200.0.1 8081 alice wonderland)
  grep -q '^login: admitted' <<<"$out" || fail "silent: login of $(client "$n") failed: $out"
  login_ms+=("$(sed -n 's/^login: admitted in \([0-9.]*\) ms$/\1/p' <<<"$out")")
done
login_p99=$(printf '%s\n' "${login_ms[@]}" | sort -n | tail -1)
echo "  20 logins: p50 $(printf '%s\n' "${login_ms[@]}" | sort -n | sed -n 10p) ms p99 $login_p99 ms"
awk -v p="${login_p99:-99999}" 'BEGIN { exit !(p < 1000) }' && ok || fail "silent: login p99 $login_p99 ms"
echo "  the probes took $(( $(date +%s) - started )) s from the start of the hold"
[ $(( $(date +%s) - started )) -gt 16 ] && ok || fail "silent: the probes ended before the kernel's wait"
wait_until 20 "$daemon" all_kept && ok || fail "silent: hold ended early: $(silent_state)"
kill "${loads[@]}" 2>/dev/null; wait "${loads[@]}" 2>/dev/null; loads=()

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
