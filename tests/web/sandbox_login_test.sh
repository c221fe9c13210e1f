#!/bin/bash
# The login road end to end:
#   sandbox.sh run --clients 2 -- sandbox_login_test.sh VARNHOLT FREERADIUS_SH
# FreeRADIUS and the outside hosts run in the wan namespace, the daemon in the gateway namespace,
# curl (from 10.200.0.11) in the client namespace: a held client is redirected, a rejected user
# stays held, an accepted one is admitted and shaped and reaches the outside web host. Where
# Chromium and playwright-core are installed, a browser on 10.200.0.10 then logs in through the
# login page as a person would, and tries a guest's attacks on the logged-in console.
set -u
BIN=$1 FREERADIUS=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
W=$SANDBOX_DIR/web-login
mkdir -p "$W"

cat > "$W/users" <<'USERS'
alice Cleartext-Password := "wonderland"
	Session-Timeout = 3600, Mikrotik-Rate-Limit = "2M/4M", Acct-Interim-Interval = 300
bob Cleartext-Password := "builder"
USERS
"$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
  { echo "FreeRADIUS did not start"; exit 1; }
ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/login_page.py" 192.0.2.80 80 &
ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/login_page.py" 198.51.100.2 80 &

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$BIN" > "$W/daemon.out" 2>&1 &
daemon=$!
trap '"$FREERADIUS" stop "$W/radius"; kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
client_curl() { on_client curl -s --max-time 12 --interface 10.200.0.11 "$@"; }
portal_up() { ss -Hltn 'sport = :8081' | grep -q 8081 && ss -Hltn 'sport = :8082' | grep -q 8082; }
wait_until 90 "$daemon" portal_up && ok ||
  { fail "web server not listening (daemon $(kill -0 $daemon 2>/dev/null && echo running || echo ended))"; cat "$W/daemon.out"; finish; }

client_mac=$(ip -n "$SANDBOX_CLIENT_NS" -br link show eth0 | awk '{print $3}')
identity=$(cat /sys/class/net/br-lan/address | tr a-f A-F | tr : -)

# A held client's request to an outside address is redirected to the login page.
reply=$(client_curl -i http://192.0.2.80/some/page)
location=$(grep -i '^Location: ' <<<"$reply" | tr -d '\r')
expect_eq "redirect status" "HTTP/1.0 302 Moved Temporarily " "$(head -1 <<<"$reply" | tr -d '\r')"
expect_eq "Location" "Location: http://login.varnholt.net/login?identity=$identity&hostname=10.200.0.1&server-name=server1&interface-name=br-lan&login-by=&mac=$client_mac&ip=10.200.0.11&username=&link-login=radiusauth&link-orig=192.0.2.80&error=&chap-id=&chap-challenge=&link-login-only=https://hotspot.varnholt.net/linkloginonly&link-orig-esc=&mac-esc=&link-logout=http://1.0.0.0/logoff" "$location"
grep -qF "<input type=\"hidden\" name=\"mac\" value=\"$client_mac\">" <<<"$reply" && ok ||
  fail "form lacks the client MAC"
# The same over TLS (port 443 is redirected to the TLS port), checked against the certificate.
tls=$(client_curl -i --cacert "$SANDBOX_TLS_CERT" --resolve hotspot.varnholt.net:443:192.0.2.80 \
  https://hotspot.varnholt.net/)
expect_eq "TLS redirect" "HTTP/1.0 302 Moved Temporarily " "$(head -1 <<<"$tls" | tr -d '\r')"
# The login page is in the walled garden and sends the credentials back to the gateway.
client_curl --resolve login.varnholt.net:80:198.51.100.2 "${location#Location: }" | grep -qF "action='https://hotspot.varnholt.net/linkloginonly'" &&
  ok || fail "login page not reachable before login"

# A rejected user gets the redirect page with the rejection text and stays held.
login() { # USER PASSWORD
  client_curl -i --resolve hotspot.varnholt.net:80:10.200.0.1 \
    "http://hotspot.varnholt.net/linkloginonly?username=$1&password=$2&dst=http%3A%2F%2F192.0.2.80%2Fwelcome"
}
reply=$(login bob wrong)
grep -qF "&error=Wrong username or password, or expired account, or quota&" <<<"$reply" && ok ||
  fail "rejected login: $(head -c 600 <<<"$reply")"
expect_eq "still held" "HTTP/1.0 302 Moved Temporarily " "$(client_curl -i http://192.0.2.80/ | head -1 | tr -d '\r')"

# An accepted user gets the success page, its session, its shaping, and the outside world.
start=$(date +%s%N)
reply=$(login alice wonderland)
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
expect_eq "success status" "HTTP/1.0 200 OK " "$(head -1 <<<"$reply" | tr -d '\r')"
for row in 'content="0;URL=http://192.0.2.80/welcome"' '<td>Account</td><td>alice</td>' \
  '<td>Time</td><td>0.01:00:00</td>' '<td>Download Limit Speed</td><td>4mbit</td>' \
  '<td>Upload Limit Speed</td><td>2mbit</td>' '<td>Quota</td><td>UNLIMITED</td>'; do
  grep -qF "$row" <<<"$reply" && ok || fail "success page lacks $row"
done
expect_eq "outside host after login" "outside web host" \
  "$(client_curl http://192.0.2.80/ | sed -n 's|.*<h1>\(.*\)</h1>.*|\1|p')"
tc class show dev br-lan | grep -q 'rate 4Mbit' && ok || fail "no 4mbit class: $(tc class show dev br-lan)"
accounting_start() { grep -qs 'Acct-Status-Type = Start' "$W"/radius/log/radacct/*/detail-* &&
  grep -qs 'User-Name = "alice"' "$W"/radius/log/radacct/*/detail-*; }
wait_until 5 "$daemon" accounting_start && ok || fail "no Accounting-Start for alice"
echo "login to admitted client: ${elapsed_ms} ms"

# A person with a browser: held, rejected, then logged in through the login page.
playwright=${PLAYWRIGHT_CORE:-/usr/local/lib/varnholt-test-node/node_modules/playwright-core}
if [ -x /usr/bin/chromium ] && [ -d "$playwright" ]; then
  if on_client env PLAYWRIGHT_CORE="$playwright" HOME="$W" node "$HERE/browser_login.js" > "$W/browser.out" 2>&1; then
    ok
  else
    fail "browser login: $(cat "$W/browser.out")"
  fi
  cat "$W/browser.out"

  # The guest's attacks on the console, from a held browser on the same address.
  expect_eq "logout of the browser's session" "HTTP/1.0 302 Moved Temporarily " \
    "$(on_client curl -s -i --max-time 12 --interface 10.200.0.10 http://10.200.0.1:8081/logout | head -1 | tr -d '\r')"
  expect_eq "browser's address held again" "HTTP/1.0 302 Moved Temporarily " \
    "$(on_client curl -s -i --max-time 12 --interface 10.200.0.10 http://192.0.2.80/ | head -1 | tr -d '\r')"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=attacker.example -keyout "$W/attacker.key" -out "$W/attacker.crt" 2>/dev/null
  cat "$W/attacker.key" "$W/attacker.crt" > "$W/attacker.pem"
  certificate_before=$(sha256sum < /etc/ssl_cert.pem)
  password=$(console_password 5 "$daemon")
  if on_client env PLAYWRIGHT_CORE="$playwright" HOME="$W" ADMIN_PASSWORD="$password" \
    CERT_FILE="$W/attacker.pem" node "$HERE/browser_guest_attacks.js" > "$W/attacks.out" 2>&1; then
    ok
  else
    fail "guest attacks: $(cat "$W/attacks.out")"
  fi
  cat "$W/attacks.out"
  expect_eq "TLS certificate after the refused uploads" "$certificate_before" "$(sha256sum < /etc/ssl_cert.pem)"
  [ ! -e /etc/tmp_ssl_cert.pem ] && ok || fail "a refused upload left /etc/tmp_ssl_cert.pem"
else
  fail "browser login cannot run: no /usr/bin/chromium or no $playwright (scripts/install-deps.sh installs both)"
fi

kill -0 "$daemon" && ok || fail "daemon ended: $(cat "$W/daemon.out")"
finish
