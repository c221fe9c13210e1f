#!/bin/bash
# Runs sandboxes from outside and checks that nothing of them is left on the host afterwards:
# exit status passed on, namespaces, temp dir and mounts gone, host files and firewall untouched,
# also after the runner is killed; up/exec/down for a kept sandbox.
# Usage: teardown_test.sh SANDBOX_SCRIPT
set -u
SB=$1
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

host_state() {
  for f in /etc/dnsmasq.conf /etc/varnholtconfig.ini /etc/whitelist.txt /etc/config /www /tmp/new_macs /dev/log; do
    [ -e "$f" ] && echo "present $f" || echo "absent $f"
  done
  md5sum /etc/hosts /etc/resolv.conf
  ls /etc/init.d
  iptables-legacy-save 2>/dev/null | grep -v '^#' | sed 's/\[[0-9:]*\]//'
  iptables-nft-save 2>/dev/null | grep -v '^#' | sed 's/\[[0-9:]*\]//'
}

gone() { # ID: nothing of it is left
  local id=$1
  ip netns list | grep -q "$id" && { fail "netns of $id left: $(ip netns list | grep "$id")"; return; }
  [ -e "/tmp/vsb.$id" ] && { fail "temp dir of $id left"; return; }
  grep -q "$id" /proc/self/mountinfo && { fail "mount of $id left"; return; }
  ip -o link | grep -q "$id" && { fail "link of $id left"; return; }
  ok
}

before=$(host_state)

# A command that writes everywhere the daemon does, then fails with its own status.
out=$("$SB" run -- bash -c '
  echo "ID=$SANDBOX_ID"
  echo x > /etc/dnsmasq.conf; echo y > /etc/varnholtconfig.ini; echo z > /etc/whitelist.txt
  mkfifo /tmp/new_macs; echo w > /www/varnholt/probe; : > /etc/init.d/probe
  iptables -t nat -N PRE_ADMIN; iptables -t nat -I PREROUTING -j PRE_ADMIN
  exit 7' 2>&1)
rc=$?
[ "$rc" = 7 ] && ok || fail "run gave status $rc, want 7 ($out)"
id=$(echo "$out" | sed -n 's/^ID=//p')
[ -n "$id" ] && gone "$id" || fail "no id from run: $out"
[ "$(host_state)" == "$before" ] && ok || fail "host changed: $(diff <(echo "$before") <(host_state))"

# The runner killed while its command runs.
"$SB" run -- bash -c 'echo "ID=$SANDBOX_ID"; exec sleep 300' > /tmp/teardown_test.$$ 2>&1 &
runner=$!
for _ in $(seq 1 100); do grep -q '^ID=' /tmp/teardown_test.$$ && break; sleep 0.1; done
id=$(sed -n 's/^ID=//p' /tmp/teardown_test.$$); rm -f /tmp/teardown_test.$$
kill -TERM "$runner"
for _ in $(seq 1 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && fail "runner still alive after TERM"
[ -n "$id" ] && gone "$id" || fail "no id from the killed run"

# A runner killed with SIGKILL cannot clean up: the next run removes what it left.
"$SB" run -- bash -c 'echo "ID=$SANDBOX_ID"; exec sleep 300' > /tmp/teardown_test.$$ 2>&1 &
runner=$!
for _ in $(seq 1 100); do grep -q '^ID=' /tmp/teardown_test.$$ && break; sleep 0.1; done
id=$(sed -n 's/^ID=//p' /tmp/teardown_test.$$); rm -f /tmp/teardown_test.$$
kill -KILL "$runner"; wait "$runner" 2>/dev/null
"$SB" run -- true
[ -n "$id" ] && gone "$id" || fail "no id from the SIGKILLed run"

# A kept sandbox.
name=$("$SB" up --clients 2)
if [ -n "$name" ]; then
  got=$("$SB" exec "$name" -- bash -c 'echo changed > /etc/dnsmasq.conf; cat /etc/dnsmasq.conf; echo "$SANDBOX_ID"')
  [ "$got" == "changed"$'\n'"$name" ] && ok || fail "exec gave [$got]"
  got=$("$SB" exec "$name" -- cat /etc/dnsmasq.conf)
  [ "$got" == changed ] && ok || fail "second exec does not see the first's file: [$got]"
  got=$("$SB" exec "$name" -- bash -c 'logger -p user.info kept
    for _ in $(seq 50); do grep -q kept "$SANDBOX_SYSLOG" && break; sleep 0.1; done
    cat "$SANDBOX_SYSLOG"')
  case $got in *"<14>"*kept*) ok ;; *) fail "kept sandbox syslog: [$got]" ;; esac
  "$SB" down "$name"
  gone "$name"
else
  fail "up printed no name"
fi
"$SB" exec 00000000 -- true 2>/dev/null && fail "exec of an unknown sandbox succeeded" || ok
"$SB" down '../etc' 2>/dev/null && fail "down accepted a bad name" || ok
"$SB" run --clients x -- true 2>/dev/null && fail "bad --clients accepted" || ok

[ "$(host_state)" == "$before" ] && ok || fail "host changed at the end: $(diff <(echo "$before") <(host_state))"
finish

