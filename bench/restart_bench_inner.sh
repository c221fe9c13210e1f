#!/bin/bash
# Inside the sandbox of restart_bench.sh: VARNHOLT VWATCH RUNS.
set -u
VARNHOLT=$1 VWATCH=$2 RUNS=$3
sb=$(cd "$(dirname "$0")/../tests/sandbox" && pwd)
ln -sf "$sb/bin/rc.common" /etc/rc.common
ln -sf "$VARNHOLT" /usr/sbin/varnholt
ln -sf "$VWATCH" /usr/sbin/vwatch

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
admitted() { iptables-save -t mangle | grep -q -- "-d 10.200.0.10/32 -j MARK"; }
redirected() {
  [ "$(ip netns exec "$SANDBOX_CLIENT_NS" curl -s -m 1 -o /dev/null -w '%{http_code}' \
    --interface 10.200.0.11 http://192.0.2.80/)" = 302 ]
}
backup_rewritten() { [ /tmp/backup_users.txt -nt /tmp/killed ]; }
. "$sb/../supervisor/daemon_process.sh"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }
stop_supervisors() { local p; for p in $(pgrep /usr/sbin/vwatch); do kill "$p"; done; }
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

: > /tmp/intact.times; : > /tmp/flushed.times
for mode in intact flushed; do
  for _ in $(seq 1 "$RUNS"); do
    until admitted && redirected; do sleep 0.1; done
    pid=$(daemon_pid)
    touch /tmp/killed
    sleep 0.01
    t0=$(now_ms)
    kill -9 "$pid"
    [ "$mode" = flushed ] && flush_firewall
    /usr/sbin/vwatch -s
    # Down: the kill is seen once the old daemon no longer redirects.
    until ! redirected || [ $(( $(now_ms) - t0 )) -gt 5000 ]; do sleep 0.02; done
    redirect=- rules=- session=-
    while [ $(( $(now_ms) - t0 )) -lt 60000 ]; do
      [ "$rules" = - ] && admitted && rules=$(( $(now_ms) - t0 ))
      [ "$redirect" = - ] && redirected && redirect=$(( $(now_ms) - t0 ))
      [ "$session" = - ] && backup_rewritten && session=$(( $(now_ms) - t0 ))
      [ "$redirect$rules$session" = "${redirect//-/}${rules//-/}${session//-/}" ] && break
      sleep 0.02
    done
    echo "$redirect $rules $session" >> "/tmp/$mode.times"
    stop_supervisors
  done
done

col() { awk -v c="$1" '{ print $c }' "$2" | grep -v -- - | median; }
echo "restart of a killed daemon by the supervisor, $RUNS runs each, medians in ms from the kill"
echo "  (the supervisor's pass finds it at once here; a pass period adds up to 20000 ms)"
printf '  %-32s %10s %16s %22s\n' "" "redirect" "session rules" "session accounted"
for mode in intact flushed; do
  printf '  %-32s %10s %16s %22s\n' "firewall $mode after the kill" "$(col 1 /tmp/$mode.times)" \
    "$(col 2 /tmp/$mode.times)" "$(col 3 /tmp/$mode.times)"
done
echo "  first start of the daemon on its reload road: $first_start ms to the first redirect"
echo "  every run (redirect rules session):"
for mode in intact flushed; do echo "    $mode: $(tr '\n' ';' < /tmp/$mode.times)"; done
stop_supervisors
pid=$(daemon_pid); [ -n "$pid" ] && kill "$pid"
exit 0
