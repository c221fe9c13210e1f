#!/bin/bash
# The administration pages in a real browser:
#   sandbox.sh run -- console_test.sh VARNHOLT
# The daemon runs in the gateway namespace; Chromium, driven by playwright-core, runs in the
# client namespace and reaches the console's address through the gateway's DNAT rule. SHOTS_DIR
# (a folder outside the sandbox) receives the screenshots.
set -u
BIN=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/pages
mkdir -p "$W"
playwright=${PLAYWRIGHT_CORE:-/usr/local/lib/varnholt-test-node/node_modules/playwright-core}
[ -x /usr/bin/chromium ] && [ -d "$playwright" ] ||
  { fail "no browser: /usr/bin/chromium and $playwright are installed by scripts/install-deps.sh"; finish; }
[ -d "${SHOTS_DIR:-}" ] || { fail "SHOTS_DIR is not a folder"; finish; }

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
# The radios' wait after a Wi-Fi change outlasts the page's former 10 s limit.
sed -i '/^wifi_reload_wait = /d' /etc/varnholtconfig.ini
echo 'wifi_reload_wait = 11 ;' >> /etc/varnholtconfig.ini
# passwd keeps what it was given and answers with the status the browser test writes.
echo 0 > "$W/passwd.status"
cat > "$SANDBOX_ROOT/stub/passwd" <<EOF
#!/bin/sh
cat > "$W/passwd.in"
exit \$(cat "$W/passwd.status")
EOF
chmod +x "$SANDBOX_ROOT/stub/passwd"
# Both networks on, the guest one with a key: a save that changes nothing there reloads no radio.
uci set wireless.default_radio0.disabled=0
uci set wireless.guest0=wifi-iface
uci set wireless.guest0.ssid=Staff
uci set wireless.guest0.encryption=psk2
uci set wireless.guest0.key='staff key 2024'
uci set wireless.guest0.disabled=0
uci commit wireless
# The daemon under a minimal supervisor: a certificate upload ends it so that it starts again with
# the new file. restarts gets each exit status.
: > "$W/restarts"
supervise() {
  while :; do
    "$BIN" >> "$W/daemon.out" 2>&1 &
    echo $! > "$W/daemon.pid"
    wait $!
    echo $? >> "$W/restarts"
    [ -e "$W/stop" ] && return
  done
}
supervise &
daemon=$!
trap 'touch "$W/stop"; kill "$(cat "$W/daemon.pid")" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
# A key and certificate for the console's upload.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=console.example -keyout "$W/console.key" -out "$W/console.crt" 2>/dev/null
cat "$W/console.key" "$W/console.crt" > "$W/console.pem"
portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081; }
wait_until 90 "$daemon" portal_up && ok ||
  { fail "web server not listening: $(cat "$W/daemon.out")"; finish; }

password=$(console_password 5 "$daemon")
[ -n "$password" ] && ok || fail "no console password in /etc/varnholt_console_password"
# The password file the daemon made, and the password beside it, are root's only.
for f in /www/varnholt/.spasswd /etc/varnholt_console_password; do
  expect_eq "mode and owner of $f" "600 root" "$(stat -c '%a %U' "$f")"
done
identity=$(tr a-f A-F < /sys/class/net/br-lan/address | tr : -)
if ip netns exec "$SANDBOX_CLIENT_NS" env PLAYWRIGHT_CORE="$playwright" HOME="$W" \
  SHOTS_DIR="$SHOTS_DIR" ADMIN_PASSWORD="$password" EXPECTED_VERSION=1.0.22 EXPECTED_MAC="$identity" \
  EXPECTED_SSID="$(uci -q get wireless.default_radio0.ssid)" \
  PASSWD_INPUT="$W/passwd.in" PASSWD_STATUS="$W/passwd.status" \
  CERTIFICATE="$W/console.pem" DAEMON_RESTARTS="$W/restarts" \
  node "$HERE/console.js" > "$W/browser.out" 2>&1; then
  ok
else
  fail "browser: $(cat "$W/browser.out")"
fi
cat "$W/browser.out"
# What the console saved is in the configuration file, in uci and in the walled-garden list.
grep -qx 'max_inactive_time = 1200 ;' /etc/varnholtconfig.ini && ok ||
  fail "idle logout not saved: $(grep max_inactive /etc/varnholtconfig.ini)"
expect_eq "DNS servers in uci" "6,208.67.222.222,208.67.220.220" "$(uci -q get dhcp.lan.dhcp_option)"
# The service's patterns come from the gateway's list of them.
grep -qx '#FACEBOOK' /etc/whitelist.txt && grep -qx '\*.fbcdn.net' /etc/whitelist.txt &&
  grep -qx 'weather.example' /etc/whitelist.txt && ok ||
  fail "walled garden not saved: $(cat /etc/whitelist.txt)"
grep -q "^sysupgrade -T /tmp/firmware.img$" "$SANDBOX_CALLS" && ok ||
  fail "the firmware image was not checked: $(grep sysupgrade "$SANDBOX_CALLS")"
[ "$(stat -c %a /tmp/firmware.img)" = 600 ] && ok || fail "firmware image mode $(stat -c %a /tmp/firmware.img)"
# The password file the daemon rewrote is root's only; the first start's password went with the
# change.
expect_eq "mode and owner of the password file" "600 root" "$(stat -c '%a %U' /www/varnholt/.spasswd)"
[ ! -e /etc/varnholt_console_password ] && ok || fail "the first start's password is still there"
# The upload's restart: one exit, and the TLS port serves the new certificate.
expect_eq "daemon exits" "0" "$(cat "$W/restarts")"
tls_subject() { echo | openssl s_client -connect 10.200.0.1:8082 2>/dev/null | openssl x509 -noout -subject; }
expect_eq "certificate on the TLS port" "subject=CN = console.example" "$(tls_subject)"
kill -0 "$(cat "$W/daemon.pid")" && ok || fail "daemon ended: $(cat "$W/daemon.out")"
finish
