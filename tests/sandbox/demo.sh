#!/bin/bash
# The gateway in a kept sandbox, for a person to try: demo.sh BUILD_DIR
# Installs BUILD_DIR into a staged root and brings a sandbox up with that tree as the router's
# file system. Starts the DNS server, the daemon through its start script and the watchdog,
# which starts the supervisor (so a daemon that ends, as after a certificate upload, is started
# again), as the router does. Once the portal answers it says how to reach it from the client
# namespace and how to open the console, then waits until Ctrl-C (or until standard input
# closes) and tears everything down.
set -u
SB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SB=$SB_DIR/sandbox.sh
[ $# -eq 1 ] || { echo "usage: demo.sh BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" 2>/dev/null && pwd) || { echo "demo: no build folder $1" >&2; exit 2; }
for program in src/daemon/varnholt src/supervisor/vwatch src/dns/dnsmasq; do
  [ -x "$BUILD/$program" ] ||
    { echo "demo: no $BUILD/$program (build the varnholt, vwatch and dnsmasq targets)" >&2; exit 2; }
done

STAGE=$(mktemp -d /tmp/varnholt-demo-stage.XXXXXX)
NAME=
cleanup() {
  [ -n "$NAME" ] && "$SB" down "$NAME" && echo "demo: sandbox $NAME taken down"
  rm -rf "$STAGE"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
DESTDIR=$STAGE cmake --install "$BUILD" --prefix /usr > "$STAGE.log" 2>&1 ||
  { cat "$STAGE.log" >&2; rm -f "$STAGE.log"; echo "demo: cmake --install failed" >&2; exit 2; }
rm -f "$STAGE.log"

NAME=$("$SB" up --clients 3 --wifi 1 --installed "$STAGE") || { NAME=; exit 2; }
eval "$("$SB" exec "$NAME" -- cat /proc/self/environ | tr '\0' '\n' | grep '^SANDBOX_' | sed 's/^/export /')"

# The outside world: FreeRADIUS with two users (alice/wonderland is accepted with a 2M/4M rate,
# bob/builder too, anything else is rejected), the login page, an outside web host and an
# upstream DNS server that knows both by name.
"$SB" exec "$NAME" -- bash -c '
  printf "%s\n" "alice Cleartext-Password := \"wonderland\"" \
    "	Session-Timeout = 3600, Mikrotik-Rate-Limit = \"2M/4M\"" \
    "bob Cleartext-Password := \"builder\"" > "$SANDBOX_DIR/users"
  "$1" start "$SANDBOX_DIR/radius" --netns "$SANDBOX_WAN_NS" --users "$SANDBOX_DIR/users" >/dev/null
  for a in 198.51.100.2 192.0.2.80; do
    setsid ip netns exec "$SANDBOX_WAN_NS" python3 "$2" "$a" 80 </dev/null >/dev/null 2>&1 &
  done
  setsid ip netns exec "$SANDBOX_WAN_NS" python3 "$3" serve 198.51.100.2 \
    login.varnholt.net=198.51.100.2 web.example=192.0.2.80 </dev/null >/dev/null 2>&1 &
  ' _ "$SB_DIR/freeradius.sh" "$SB_DIR/../web/login_page.py" "$SB_DIR/../dns/dns_peer.py"

# The router's own: the DNS and DHCP server with the installed configuration, the daemon through
# its start script (it goes to the background once its start-up is done) and the watchdog.
"$SB" exec "$NAME" -- bash -c '
  ln -sf "$1/bin/rc.common" /etc/rc.common
  /usr/sbin/dnsmasq --conf-file=/etc/dnsmasq.conf --no-resolv --no-hosts --server=198.51.100.2 \
    --interface=br-lan --bind-interfaces --dhcp-range=10.200.0.100,10.200.0.150,12h \
    --dhcp-leasefile="$SANDBOX_DIR/dnsmasq.leases" --user=root --group=root \
    --pid-file="$SANDBOX_DIR/dnsmasq.pid" > "$SANDBOX_DIR/dnsmasq.log" 2>&1
  setsid /etc/init.d/varnholt start < /dev/null > /dev/null 2>&1 &
  setsid /bin/sh /usr/sbin/zzscript.sh < /dev/null > /dev/null 2>&1 &
  ' _ "$SB_DIR"
echo "demo: sandbox $NAME up, gateway starting (its start-up takes about 45 s) ..."

# The road is printed once the portal answers: a held client's request is redirected.
portal_answers() {
  [ "$(ip netns exec "$SANDBOX_CLIENT_NS" curl -s -m 3 -o /dev/null -w '%{http_code}' \
    --interface 10.200.0.12 http://192.0.2.80/)" = 302 ]
}
start=$SECONDS
until portal_answers; do
  if [ $(( SECONDS - start )) -ge 180 ]; then
    echo "demo: the portal did not answer within 180 s; see the syslog capture $SANDBOX_SYSLOG" >&2
    exit 1
  fi
  sleep 0.5
done
password=$("$SB" exec "$NAME" -- cat /etc/varnholt_console_password 2>/dev/null)
echo "demo: the portal answers ($(( SECONDS - start )) s after the start)"
client="ip netns exec $SANDBOX_CLIENT_NS"
resolver_rules="--host-resolver-rules='MAP login.varnholt.net 198.51.100.2, MAP hotspot.varnholt.net 10.200.0.1'"
cat <<EOT

A client of the LAN (10.200.0.10) is held: its web requests are redirected to the login page
(login.varnholt.net, 198.51.100.2), which sends the credentials back to the gateway:
  $client curl -si http://192.0.2.80/
Log in with curl (bob/wrong is rejected and stays held; alice/wonderland is admitted):
  $client curl -si --resolve hotspot.varnholt.net:80:10.200.0.1 \\
    'http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http://192.0.2.80/'
  $client curl -s http://192.0.2.80/      (now the outside web host)
Names through the gateway's DNS server (dnsmasq with the additions, on 10.200.0.1:53):
  $client python3 $SB_DIR/../dns/dns_peer.py ask 10.200.0.1 web.example
Or with a browser on the client (the certificate is the sandbox's own, self-signed). On a desktop:
  $client chromium --no-sandbox --user-data-dir=/tmp/varnholt-demo-browser \\
    $resolver_rules \\
    --ignore-certificate-errors http://192.0.2.80/
Without a display, a screenshot of the page into /tmp/varnholt-demo.png:
  $client chromium --headless --no-sandbox --user-data-dir=/tmp/varnholt-demo-browser \\
    $resolver_rules \\
    --ignore-certificate-errors --window-size=1024,768 --screenshot=/tmp/varnholt-demo.png \\
    http://192.0.2.80/

The administration console: http://10.200.1.1/ from the client, user admin, password
  ${password:-(none made; see the syslog capture)}
(this device's own, made at its first start and kept root-only in /etc/varnholt_console_password).
A certificate upload there ends the daemon; the supervisor starts it again on its next pass.

The hotspot's rules and shaping roots:
  $SB exec $NAME -- iptables-save
  $SB exec $NAME -- tc qdisc show dev br-lan
A shell on the client:            $client bash
A shell on the gateway:           $SB exec $NAME -- bash
Syslog capture (daemon, supervisor, watchdog, dnsmasq): $SANDBOX_SYSLOG
Stand-in call log:                $SANDBOX_CALLS
Firmware root:                    $SANDBOX_ROOT

The daemon's own output goes nowhere, as on the router. Started by hand in the sandbox, it shows
iptables errors about the chains of the platform's own firewall (zone_lan_forward,
zone_wan_dest_DROP, forwarding_rule, reject), which the daemon changes and only the router's
firewall makes, and tc's "Failed to load TC action module" where the host's kernel lacks a
traffic-control action module: both are expected here and harmless.

Ctrl-C (or closing standard input) ends the demo and removes the sandbox.
EOT
while read -r _; do :; done
