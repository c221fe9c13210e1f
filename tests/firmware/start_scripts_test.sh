#!/bin/bash
# The start scripts and the watchdog against the sandbox's rc.common and procd stand-ins:
# `sandbox.sh run -- start_scripts_test.sh`. The daemon and the supervisor are stubs here that
# record how they were started.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

ln -sf "$HERE/../sandbox/bin/rc.common" /etc/rc.common
stub() { # PATH: records "NAME ARGS"; a supervisor stub stays running once /tmp/vwatch_may_run exists
  cat > "$1" <<STUB
#!/bin/bash
echo "$(basename "$1") \$*" >> "\$SANDBOX_CALLS"
if [ "$(basename "$1")" = vwatch ] && [ -e /tmp/vwatch_may_run ]; then
  exec -a /usr/sbin/vwatch /bin/sleep 60
fi
exit 0
STUB
  chmod 755 "$1"
}
stub /usr/sbin/varnholt
stub /usr/sbin/vwatch
calls_after() { sed -n "$(($1 + 1)),\$p" "$SANDBOX_CALLS"; }
mark() { wc -l < "$SANDBOX_CALLS"; }

# 1. Modes, actions and what each one runs.
for s in /etc/init.d/varnholt /etc/init.d/vwatch /etc/init.d/zzscript /usr/sbin/zzscript.sh; do
  expect_eq "mode of $s" 755 "$(stat -c %a "$s")"
done
run_case() { # EXPECTED_CALLS COMMAND...
  local m
  m=$(mark)
  "${@:2}"
  expect_eq "calls of '${*:2}'" "$1" "$(calls_after "$m")"
}
run_case "rc.common varnholt start -r
varnholt -r" /etc/init.d/varnholt start -r
run_case "rc.common varnholt start 
varnholt " /etc/init.d/varnholt start
run_case "rc.common varnholt boot 
varnholt " /etc/init.d/varnholt boot
run_case "rc.common varnholt stop 
/etc/init.d/firewall restart
killall varnholt" /etc/init.d/varnholt stop
run_case "rc.common vwatch start -s
vwatch -s" /etc/init.d/vwatch start -s
run_case "rc.common vwatch boot 
vwatch " /etc/init.d/vwatch boot
run_case "rc.common vwatch stop 
killall vwatch" /etc/init.d/vwatch stop
run_case "rc.common zzscript start 
procd_open_service zzscript
procd_open_instance 
procd_set_param command /bin/sh /usr/sbin/zzscript.sh
procd_close_instance
procd_close_service zzscript" /etc/init.d/zzscript start

# 2. Enabled, the boot order is the supervisor, the daemon, the watchdog; the watchdog stops first.
for s in vwatch varnholt zzscript; do /etc/init.d/$s enable; done
expect_eq "rc.d links" "K01zzscript S98vwatch S99varnholt S99zzscript" \
  "$(cd /etc/rc.d && ls | grep -E 'vwatch|varnholt|zzscript' | sort | tr '\n' ' ' | sed 's/ $//')"
expect_eq "link target" "../init.d/zzscript" "$(readlink /etc/rc.d/K01zzscript)"

# 3. The watchdog: "Vwatch is down" every pass while no supervisor runs, "-s" for each start,
#    silence once one stays up. Its waits are shortened through a sleep on PATH.
mkdir -p /tmp/fastbin
printf '#!/bin/sh\necho "sleep $*" >> "$SANDBOX_CALLS"\nexec /bin/sleep 0.3\n' > /tmp/fastbin/sleep
chmod 755 /tmp/fastbin/sleep
m=$(mark)
PATH=/tmp/fastbin:$PATH /bin/sh /usr/sbin/zzscript.sh &
watchdog=$!
trap 'kill "$watchdog" 2>/dev/null; pkill_stub' EXIT
pkill_stub() { local p; for p in $(pgrep /usr/sbin/vwatch); do kill "$p"; done; }
down_count() { grep -c 'Vwatch is down' "$SANDBOX_SYSLOG"; }
down_at_least() { [ "$(down_count)" -ge "$1" ]; }
supervisor_runs() { [ -n "$(pgrep /usr/sbin/vwatch)" ]; }
waits_at_least() { [ "$(calls_after "$m" | grep -c '^sleep')" -ge "$1" ]; }
wait_until 20 "$watchdog" down_at_least 3
[ "$(down_count)" -ge 3 ] && ok || fail "Vwatch is down logged $(down_count) times"
grep -q 'ZZscript start$' "$SANDBOX_SYSLOG" && grep -q 'ZZscript started$' "$SANDBOX_SYSLOG" &&
  ok || fail "no start lines of the watchdog: $(cat "$SANDBOX_SYSLOG")"
expect_eq "first wait and the pass waits" "sleep 10" "$(calls_after "$m" | grep '^sleep' | sort -u)"
expect_eq "supervisor starts" "vwatch -s" "$(calls_after "$m" | grep '^vwatch' | sort -u)"
touch /tmp/vwatch_may_run
wait_until 20 "$watchdog" supervisor_runs
count=$(down_count)
passes=$(calls_after "$m" | grep -c '^sleep')
wait_until 20 "$watchdog" waits_at_least $((passes + 3))
expect_eq "Vwatch is down while one runs" "$count" "$(down_count)"
kill -0 "$watchdog" && ok || fail "watchdog ended"

finish
