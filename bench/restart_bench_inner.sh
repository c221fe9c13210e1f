#!/bin/bash
# Inside the sandbox of restart_bench.sh: VARNHOLT VWATCH RUNS.
set -u
VARNHOLT=$1 VWATCH=$2 RUNS=$3
sb=$(cd "$(dirname "$0")/../tests/sandbox" && pwd)
watchdog_script=$(cd "$(dirname "$0")/../firmware/usr/sbin" && pwd)/zzscript.sh
ln -sf "$sb/bin/rc.common" /etc/rc.common
ln -sf "$VARNHOLT" /usr/sbin/varnholt
ln -sf "$VWATCH" /usr/sbin/vwatch

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The session's rules: its counting rule and its accept rule, which a rebuilt firewall drops.
admitted() {
  local rules
  rules=$(iptables-save)
  grep -q -- "-d 10.200.0.10/32 -j MARK" <<<"$rules" &&
    grep -q -- "-A HS_FWS_10.200.0.0_27 -s 10.200.0.10/32 -j ACCEPT" <<<"$rules"
}
redirected() {
  [ "$(ip netns exec "$SANDBOX_CLIENT_NS" curl -s -m 1 -o /dev/null -w '%{http_code}' \
    --interface 10.200.0.11 http://192.0.2.80/)" = 302 ]
}
backup_rewritten() { [ /tmp/backup_users.txt -nt /tmp/killed ]; }
. "$sb/../supervisor/daemon_process.sh"
# Processes of this sandbox only (other sandboxes on the host run the same programs): those in
# this network namespace.
own_ns=$(readlink /proc/self/ns/net)
own() { local p; for p in "$@"; do [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$own_ns" ] && echo "$p"; done; }
own_daemon() { local p; for p in $(daemon_pid_all); do own "$p"; done | head -n 1; }
daemon_pid_all() {
  local p
  for p in $(pgrep -f '^/usr/sbin/varnholt'); do
    [ "$(ps -o sid= -p "$p" | tr -d ' ')" = "$p" ] && echo "$p"
  done
}
supervisor_runs() { [ -n "$(own $(pgrep -f '^/usr/sbin/vwatch'))" ]; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
flush_firewall() {
  local t
  for t in filter nat mangle; do iptables -t "$t" -F; iptables -t "$t" -X; done
  tc qdisc del dev br-lan root 2>/dev/null
  tc qdisc del dev br-lan ingress 2>/dev/null
}

printf 'alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|4096kbit|36000|50000000000|Linux\n' \
  > /tmp/backup_users.txt
/etc/init.d/varnholt start -r
t0=$(now_ms)
until redirected; do
  [ $(( $(now_ms) - t0 )) -gt 60000 ] && { echo "the daemon does not serve"; exit 1; }
  sleep 0.02
done
first_start=$(( $(now_ms) - t0 ))
# The watchdog as the router runs it: it starts the supervisor, which ends itself after each
# restart of the daemon, and starts it again.
setsid /bin/sh "$watchdog_script" < /dev/null > /dev/null 2>&1 &
watchdog=$!
trap 'kill "$watchdog" 2>/dev/null; for p in $(own $(pgrep -f "^/usr/sbin/vwatch")); do kill "$p"; done' EXIT

: > /tmp/intact.times; : > /tmp/flushed.times
for mode in intact flushed; do
  for _ in $(seq 1 "$RUNS"); do
    t0=$(now_ms)
    until admitted && redirected && supervisor_runs; do
      [ $(( $(now_ms) - t0 )) -gt 120000 ] && { echo "no steady state to kill from"; exit 1; }
      sleep 0.1
    done
    # The kill falls anywhere in the supervisor's pass period.
    sleep $(( RANDOM % 20 )).$(( RANDOM % 10 ))
    pid=$(own_daemon)
    touch /tmp/killed
    sleep 0.01
    t0=$(now_ms)
    kill -9 "$pid"
    [ "$mode" = flushed ] && flush_firewall
    # Down: the kill is seen once the old daemon no longer redirects.
    until ! redirected || [ $(( $(now_ms) - t0 )) -gt 5000 ]; do sleep 0.02; done
    redirect=- rules=- session=- gone=no
    while [ $(( $(now_ms) - t0 )) -lt 90000 ]; do
      if admitted; then
        # Rules that never left are not a restore: only rules back after being gone count.
        [ "$rules" = - ] && [ "$gone" = yes ] && rules=$(( $(now_ms) - t0 ))
      else
        gone=yes
      fi
      [ "$redirect" = - ] && redirected && redirect=$(( $(now_ms) - t0 ))
      [ "$session" = - ] && backup_rewritten && session=$(( $(now_ms) - t0 ))
      [ "$gone" = no ] && [ "$redirect" != - ] && [ "$session" != - ] && { rules=kept; break; }
      [ "$redirect$rules$session" = "${redirect//-/}${rules//-/}${session//-/}" ] && break
      sleep 0.02
    done
    echo "$redirect $rules $session" >> "/tmp/$mode.times"
  done
done

col() { awk -v c="$1" '{ print $c }' "$2" | grep -Ev -- '^(-|kept)$' | median; }
kept() { awk -v c="$1" '$c == "kept"' "$2" | wc -l; }
echo "restart of a killed daemon on the real road (watchdog and supervisor running, the kill at a"
echo "random point of the supervisor's 20 s pass period), $RUNS runs each, medians in ms from the kill"
printf '  %-32s %10s %16s %22s\n' "" "redirect" "session rules" "session accounted"
for mode in intact flushed; do
  rules=$(col 2 /tmp/$mode.times)
  n_kept=$(kept 2 /tmp/$mode.times)
  [ "$n_kept" -gt 0 ] && rules="$rules (kept $n_kept)"
  printf '  %-32s %10s %16s %22s\n' "firewall $mode after the kill" "$(col 1 /tmp/$mode.times)" \
    "$rules" "$(col 3 /tmp/$mode.times)"
done
echo "  (session rules: back in place after being gone; \"kept\": they never left, no restore)"
echo "  first start of the daemon on its reload road: $first_start ms to the first redirect"
echo "  every run (redirect rules session):"
for mode in intact flushed; do echo "    $mode: $(tr '\n' ';' < /tmp/$mode.times)"; done
pid=$(own_daemon); [ -n "$pid" ] && kill "$pid"
exit 0
