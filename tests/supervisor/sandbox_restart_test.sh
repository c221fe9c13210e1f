#!/bin/bash
# The daemon, its supervisor and the watchdog together: `sandbox.sh run --clients 2 --
# sandbox_restart_test.sh VARNHOLT_BINARY VWATCH_BINARY`. A daemon killed by its pid is found by
# the supervisor's next pass and started again with "-r" through its start script; its session
# comes back from the backup file and held clients are redirected again. The supervisor then
# ends, and the watchdog starts a new one.
set -u
VARNHOLT=$1 VWATCH=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

ln -sf "$HERE/../sandbox/bin/rc.common" /etc/rc.common
ln -sf "$VARNHOLT" /usr/sbin/varnholt
ln -sf "$VWATCH" /usr/sbin/vwatch
in_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }

admitted() { iptables-save | grep -q -- "-d 10.200.0.10/32 -j MARK"; }
redirected() {
  [ "$(in_client curl -s -m 3 -o /dev/null -w '%{http_code}' --interface 10.200.0.11 \
    http://192.0.2.80/)" = 302 ]
}
serving() { admitted && redirected; }
. "$HERE/daemon_process.sh"
logged() { grep -q "$1" "$SANDBOX_SYSLOG"; }
count_logged() { grep -c "$1" "$SANDBOX_SYSLOG"; }

watchdog=
cleanup() {
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  local p
  for p in $(pgrep /usr/sbin/vwatch) $(pgrep /usr/sbin/varnholt); do kill -9 "$p"; done
}
trap cleanup EXIT

# The daemon on its reload road with one saved session.
printf 'alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|4096kbit|3600|50000000|Linux\n' \
  > /tmp/backup_users.txt
/etc/init.d/varnholt start -r
wait_until 40 $$ serving && ok || fail "the daemon does not serve after its first start"
first=$(daemon_pid)
[ -n "$first" ] && ok || fail "pgrep does not find the daemon"

# The watchdog starts the supervisor with "-s"; the supervisor's first pass finds the daemon.
/bin/sh /usr/sbin/zzscript.sh &
watchdog=$!
supervisor_runs() { [ -n "$(pgrep /usr/sbin/vwatch)" ]; }
wait_until 30 "$watchdog" supervisor_runs && ok || fail "the watchdog did not start the supervisor"
expect_eq "'Vwatch is down' before the first start" 1 "$(count_logged 'Vwatch is down')"
grep -q "^vwatch -s\|pgrep /usr/sbin/varnholt" "$SANDBOX_CALLS" && ok || fail "no process check"

# Killed by its pid: the next pass (within 20 s) restarts it with "-r", nothing is flashed.
kill -9 "$first"
restarted() { local p; p=$(daemon_pid); [ -n "$p" ] && [ "$p" != "$first" ]; }
wait_until 45 "$watchdog" restarted && ok || fail "the daemon was not started again"
logged 'Vwatch Info: 0: Varnholt PID: 0$' && ok || fail "no 'Varnholt PID: 0' line"
second=$(daemon_pid)
expect_eq "arguments of the new daemon" "/usr/sbin/varnholt -r" \
  "$(tr '\0' ' ' < "/proc/$second/cmdline" | sed 's/ $//')"
wait_until 30 "$watchdog" serving && ok || fail "the restarted daemon does not serve"
grep -q '^rc.common varnholt start -r$' "$SANDBOX_CALLS" && ok || fail "not started through its script"
grep -q '^sysupgrade' "$SANDBOX_CALLS" && fail "sysupgrade called" || ok

# The supervisor ends after its settling wait; the watchdog starts the next one.
restart_done() { logged 'Vwatch: 0: Varnholt restart done$'; }
wait_until 30 "$watchdog" restart_done && ok || fail "no 'Varnholt restart done' line"
down_twice() { [ "$(count_logged 'Vwatch is down')" -ge 2 ]; }
wait_until 30 "$watchdog" down_twice && ok || fail "the watchdog did not see the supervisor end"
wait_until 10 "$watchdog" supervisor_runs && ok || fail "no new supervisor"
kill -0 "$second" && ok || fail "the restarted daemon ended"

finish
