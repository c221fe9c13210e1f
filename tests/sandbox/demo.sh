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

# The outside world: FreeRADIUS with two users (alice/wonderland is accepted with a 2M/4M rate,
# bob/builder too, anything else is rejected), the login page and an outside web host.
"$SB" exec "$NAME" -- bash -c '
  printf "%s\n" "alice Cleartext-Password := \"wonderland\"" \
    "	Session-Timeout = 3600, Mikrotik-Rate-Limit = \"2M/4M\"" \
    "bob Cleartext-Password := \"builder\"" > "$SANDBOX_DIR/users"
  "$1" start "$SANDBOX_DIR/radius" --netns "$SANDBOX_WAN_NS" --users "$SANDBOX_DIR/users" >/dev/null
  for a in 198.51.100.2 192.0.2.80; do
    setsid ip netns exec "$SANDBOX_WAN_NS" python3 "$2" "$a" 80 </dev/null >/dev/null 2>&1 &
  done' _ "$SB_DIR/freeradius.sh" "$SB_DIR/../web/login_page.py"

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

A client of the LAN (10.200.0.10) is held: its web requests are redirected to the login page
(login.varnholt.net, 198.51.100.2), which sends the credentials back to the gateway:
  ip netns exec $SANDBOX_CLIENT_NS curl -si http://192.0.2.80/
Log in with curl (bob/wrong is rejected and stays held; alice/wonderland is admitted):
  ip netns exec $SANDBOX_CLIENT_NS curl -si --resolve hotspot.varnholt.net:80:10.200.0.1 \\
    'http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http://192.0.2.80/'
  ip netns exec $SANDBOX_CLIENT_NS curl -s http://192.0.2.80/      (now the outside web host)
Or with a browser on the client (the certificate is the sandbox's own, self-signed):
  ip netns exec $SANDBOX_CLIENT_NS chromium --no-sandbox --user-data-dir=/tmp/varnholt-demo \\
    --host-resolver-rules='MAP login.varnholt.net 198.51.100.2, MAP hotspot.varnholt.net 10.200.0.1' \\
    --ignore-certificate-errors http://192.0.2.80/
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
