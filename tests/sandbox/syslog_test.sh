#!/bin/bash
# The logger's lines reach syslog with their priorities, units and tags:
# `sandbox.sh run -- syslog_test.sh LOG_PROBE_BINARY`.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
"$1" || { echo "probe failed"; exit 1; }
expect() {  # priority, line text
  wait_for 5 grep -qE "^<$1>.*: $(printf '%s' "$2" | sed 's/[][().*]/\\&/g')\$" "$SANDBOX_SYSLOG" &&
    ok || fail "no <$1> line ending in: $2"
}
expect 11 "varnholt: 42: Failed to create radius"
expect 12 "radius: 120: 111 (Connection refused) socket() failed!"
expect 14 "VarnholtInf: 0: $(printf 'a%.0s' $(seq 255))"
expect 14 "Vcontroller.Info: 0: Start vcontroller_setup()"
finish
