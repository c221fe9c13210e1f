#!/bin/bash
# The gateway in a kept sandbox, for a person to try: demo.sh BUILD_DIR
# Starts the daemon from BUILD_DIR, says how to reach the portal from the client namespace, and
# waits until Ctrl-C (or until standard input closes); then tears everything down.
set -u
SB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SB=$SB_DIR/sandbox.sh
[ $# -eq 1 ] || { echo "usage: demo.sh BUILD_DIR" >&2; exit 2; }
BIN=$(cd "$1" 2>/dev/null && pwd)/src/daemon/varnholt
[ -x "$BIN" ] || { echo "demo: no daemon at $BIN (build the varnholt target first)" >&2; exit 2; }

NAME=$("$SB" up --clients 3 --wifi 1) || exit 2
trap '"$SB" down "$NAME"; echo "demo: sandbox $NAME taken down"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
eval "$("$SB" exec "$NAME" -- cat /proc/self/environ | tr '\0' '\n' | grep '^SANDBOX_' | sed 's/^/export /')"

"$SB" exec "$NAME" -- bash -c '
  sed -i "s/^is_service = 1 ;$/is_service = 0 ;/" /etc/varnholtconfig.ini
  setsid "$1" > "$SANDBOX_DIR/daemon.log" 2>&1 < /dev/null &' _ "$BIN"
echo "demo: sandbox $NAME up, daemon starting (its start-up waits about 25 s) ..."
for _ in $(seq 1 120); do
  "$SB" exec "$NAME" -- iptables -t nat -S PRE_HSINIT >/dev/null 2>&1 && break
  sleep 0.5
done
if "$SB" exec "$NAME" -- iptables -t nat -S PRE_HSINIT >/dev/null 2>&1; then
  echo "demo: the hotspot firewall is up"
else
  echo "demo: the daemon has not built its firewall yet; see $SANDBOX_DIR/daemon.log"
fi
cat <<EOT

A client of the LAN (10.200.0.10) is held: its web requests are redirected to the portal port
8081, where no web server answers yet (see the README), and nothing else passes:
  ip netns exec $SANDBOX_CLIENT_NS curl -sv --max-time 3 http://198.51.100.2/
The hotspot's rules and shaping roots:
  $SB exec $NAME -- iptables-save
  $SB exec $NAME -- tc qdisc show dev br-lan
A shell on the client:            ip netns exec $SANDBOX_CLIENT_NS bash
A shell on the gateway:           $SB exec $NAME -- bash
Daemon output:                    $SANDBOX_DIR/daemon.log
Syslog capture:                   $SANDBOX_SYSLOG
Stand-in call log:                $SANDBOX_CALLS
Firmware root:                    $SANDBOX_ROOT

Ctrl-C (or closing standard input) ends the demo and removes the sandbox.
EOT
while read -r _; do :; done
