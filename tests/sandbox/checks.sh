# Check helpers for the sandbox's shell tests (sourced): count passes and failures, print the
# closing "N passed, N failed" line and end with its status.
FAILS=0 PASSES=0
ok() { PASSES=$((PASSES + 1)); }
fail() { FAILS=$((FAILS + 1)); echo "FAIL: $*"; }
expect_eq() { # WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then ok; else fail "$1: expected [$2], got [$3]"; fi
}
# Polls CHECK (a command) every half second for up to SECONDS while process PID lives.
# Returns 0 as soon as CHECK succeeds.
wait_until() { # SECONDS PID CHECK...
  local tries=$(($1 * 2)) pid=$2
  shift 2
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  "$@"
}
finish() {
  echo "$PASSES passed, $FAILS failed"
  [ "$FAILS" -eq 0 ]
  exit
}
