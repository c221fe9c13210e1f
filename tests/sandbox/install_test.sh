#!/bin/bash
# The product as a package ships it: install_test.sh BUILD_DIR SANDBOX_SH FREERADIUS_SH
# Installs BUILD_DIR into a staged root (DESTDIR, prefix /usr), checks what the tree holds, then
# runs the installed tree as the router's file system in a sandbox: its start scripts, daemon,
# supervisor, DNS server and pages. A held client is redirected, logs in with FreeRADIUS and
# reaches the outside; the console answers.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/checks.sh"

# ---------------------------------------------------------------- inside the sandbox
if [ "${1:-}" = --inside ]; then
  FREERADIUS=$2
  [ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }
  W=$SANDBOX_DIR/installed
  mkdir -p "$W"
  on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
  client_curl() { on_client curl -s --max-time 12 --interface 10.200.0.11 "$@"; }

  printf '%s\n' 'alice Cleartext-Password := "wonderland"' \
    '	Session-Timeout = 3600, Mikrotik-Rate-Limit = "2M/4M"' > "$W/users"
  "$FREERADIUS" start "$W/radius" --netns "$SANDBOX_WAN_NS" --addr 192.0.2.10 --users "$W/users" ||
    { echo "FreeRADIUS did not start"; exit 1; }
  ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/../web/login_page.py" 192.0.2.80 80 &
  ip netns exec "$SANDBOX_WAN_NS" python3 "$HERE/../web/login_page.py" 198.51.100.2 80 &
  stop_all() {
    "$FREERADIUS" stop "$W/radius"
    local p
    for p in $(pgrep -f /usr/sbin/zzscript.sh) $(pgrep /usr/sbin/vwatch) $(pgrep /usr/sbin/varnholt) \
      $(pgrep /usr/sbin/dnsmasq); do
      kill -9 "$p" 2>/dev/null
    done
  }
  trap stop_all EXIT

  # The DNS server as the platform starts it, with the installed configuration.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 /usr/sbin/dnsmasq \
    --conf-file=/etc/dnsmasq.conf --no-resolv --no-hosts --server=198.51.100.2 \
    --interface=br-lan --bind-interfaces --user=root --group=root --pid-file="$W/dnsmasq.pid" \
    > "$W/dnsmasq.out" 2>&1
  dnsmasq_up() { grep -q 'dnsmasq.*started, version' "$SANDBOX_SYSLOG"; }
  wait_for 10 dnsmasq_up && ok || { fail "dnsmasq did not start: $(cat "$W/dnsmasq.out")"; finish; }
  expect_eq "the portal host's local answer" 10.200.0.1 \
    "$(on_client python3 "$HERE/../dns/dns_peer.py" ask 10.200.0.1 hotspot.varnholt.net)"

  # The daemon through its start script, which makes the device's link keys first; the daemon
  # goes to the background at the end of its start-up.
  ln -sf "$HERE/bin/rc.common" /etc/rc.common
  timeout 120 /etc/init.d/varnholt start && ok || fail "the start script did not return"
  expect_eq "link keys made at the first start" "600 root" "$(stat -c '%a %U' /etc/vcontroller.keys 2>&1)"
  grep -Eq '^private_key=[0-9a-f]{64}$' /etc/vcontroller.keys && ok || fail "no private key in the keys file"
  # The watchdog, which starts the supervisor.
  setsid /bin/sh /usr/sbin/zzscript.sh < /dev/null > /dev/null 2>&1 &
  watchdog=$!

  portal_up() { listens 8081 && listens 8082; }
  wait_for 90 portal_up && ok || { fail "the installed daemon's web server is not up"; finish; }
  supervisor_runs() { [ -n "$(pgrep /usr/sbin/vwatch)" ]; }
  wait_until 30 "$watchdog" supervisor_runs && ok || fail "the watchdog did not start the supervisor"
  expect_eq "the supervisor's program" /usr/sbin/vwatch \
    "$(readlink "/proc/$(pgrep /usr/sbin/vwatch | head -1)/exe" 2>&1)"

  # Held, redirected, logged in, let through.
  reply=$(client_curl -i http://192.0.2.80/)
  expect_eq "held client redirected" "HTTP/1.0 302 Moved Temporarily " "$(head -1 <<<"$reply" | tr -d '\r')"
  grep -qi '^Location: http://login.varnholt.net/login?' <<<"$reply" && ok || fail "no redirect to the login page"
  reply=$(client_curl -i --resolve hotspot.varnholt.net:80:10.200.0.1 \
    "http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http%3A%2F%2F192.0.2.80%2F")
  expect_eq "login accepted" "HTTP/1.0 200 OK " "$(head -1 <<<"$reply" | tr -d '\r')"
  expect_eq "outside host after login" "outside web host" \
    "$(client_curl http://192.0.2.80/ | sed -n 's|.*<h1>\(.*\)</h1>.*|\1|p')"

  # The console, from its installed pages, with the password this device made for itself.
  reply=$(client_curl -i -L http://10.200.1.1/)
  grep -q '^HTTP/1.[01] 200' <<<"$reply" && grep -qF '<title>Login</title>' <<<"$reply" && ok ||
    fail "the console's login page: $(head -c 400 <<<"$reply")"
  for f in /etc/varnholt_console_password /www/varnholt/.spasswd; do
    expect_eq "made at the first start: $f" "600 root" "$(stat -c '%a %U' "$f" 2>&1)"
  done
  finish
fi

# ---------------------------------------------------------------- the staged tree
BUILD=$1 SB=$2 FREERADIUS=$3
STAGE=$(mktemp -d /tmp/varnholt-stage.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
DESTDIR=$STAGE cmake --install "$BUILD" --prefix /usr > "$STAGE.log" 2>&1 ||
  { cat "$STAGE.log"; rm -f "$STAGE.log"; fail "cmake --install failed"; finish; }
rm -f "$STAGE.log"

# The router's file system: programs in /usr/sbin, configuration in /etc whatever the prefix.
for entry in "usr/sbin/varnholt 755" "usr/sbin/vwatch 755" "usr/sbin/dnsmasq 755" \
  "usr/sbin/zzscript.sh 755" "usr/lib/varnholt/make-link-keys.sh 755" \
  "etc/varnholtconfig.ini 600" "etc/dnsmasq.conf 644" "etc/whitelist.txt 644" \
  "etc/sysupgrade.conf 644" "etc/init.d/varnholt 755" "etc/init.d/vwatch 755" \
  "etc/init.d/zzscript 755" "etc/uci-defaults/90-varnholt 755" "etc/board.d/04_net_correction 755" \
  "www/varnholt/login.html 644" "www/varnholt/admin.html 644"; do
  set -- $entry
  expect_eq "mode of /$1" "$2" "$(stat -c %a "$STAGE/$1" 2>&1)"
done
[ ! -e "$STAGE/usr/etc" ] && ok || fail "configuration under /usr/etc: $(ls "$STAGE/usr/etc")"
# Nothing that must be the device's own, and nothing anyone may change.
expect_eq "link keys in the tree" "" "$(find "$STAGE" -name 'vcontroller.keys*')"
expect_eq "private keys in the tree" "" "$(grep -rlE '^private_key=[0-9a-f]{64}' "$STAGE")"
expect_eq "password files in the tree" "" "$(find "$STAGE" -name .spasswd -o -name 'varnholt_console_password*')"
# The digest of the console's former built-in password (made here: no file of the source tree
# carries it either).
former=$(printf '%s' admin:cloud.varnholt.net:admin | md5sum | cut -d' ' -f1)
expect_eq "the former built-in password" "" "$(grep -rl "$former" "$STAGE")"
expect_eq "world-writable entries" "" "$(find "$STAGE" ! -type l -perm -0002)"

"$SB" run --clients 2 --installed "$STAGE" -- "$HERE/install_test.sh" --inside "$FREERADIUS" && ok ||
  fail "the installed tree in the sandbox"
finish
