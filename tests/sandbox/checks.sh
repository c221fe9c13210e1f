# Check helpers for the sandbox's shell tests (sourced): count passes and failures, wait for
# conditions, print the closing "N passed, N failed" line and end with its status.
#
# A test waits for exactly what it then asserts, through wait_for or wait_until: never a fixed
# sleep, never an event that usually comes first.
FAILS=0 PASSES=0
ok() { PASSES=$((PASSES + 1)); }
fail() { FAILS=$((FAILS + 1)); echo "FAIL: $*"; }
expect_eq() { # WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then ok; else fail "$1: expected [$2], got [$3]"; fi
}
# Polls CHECK (a command) every tenth of a second for up to SECONDS. Returns 0 as soon as CHECK
# succeeds, else CHECK's last status.
wait_for() { # SECONDS CHECK...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || { "$@"; return; }
    sleep 0.1
  done
}
# The same while process PID lives: a PID that ended gives CHECK's status at once.
wait_until() { # SECONDS PID CHECK...
  local end=$((SECONDS + $1)) pid=$2
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] && kill -0 "$pid" 2>/dev/null || { "$@"; return; }
    sleep 0.1
  done
}
# True when something listens on TCP PORT (in network namespace NETNS when given).
listens() { # PORT [NETNS]
  if [ -n "${2:-}" ]; then
    ip netns exec "$2" ss -Hltn "sport = :$1" | grep -q .
  else
    ss -Hltn "sport = :$1" | grep -q .
  fi
}
# The console's password, once the daemon PID has made it at its first start (empty when it
# did not within SECONDS).
console_password() { # SECONDS PID
  wait_until "$1" "$2" test -s /etc/varnholt_console_password &&
    head -n 1 /etc/varnholt_console_password
}
finish() {
  echo "$PASSES passed, $FAILS failed"
  [ "$FAILS" -eq 0 ]
  exit
}
