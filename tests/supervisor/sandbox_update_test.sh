#!/bin/bash
# The supervisor's firmware update against an HTTPS update server on the WAN side:
# `sandbox.sh run -- sandbox_update_test.sh VWATCH_BINARY`. No daemon runs, so each start of the
# supervisor with "-s" tries the update at once and then restarts the daemon (a stub here that
# prints its version). Only a newer version whose image matches its digest is flashed.
set -u
VWATCH=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

ln -sf "$HERE/../sandbox/bin/rc.common" /etc/rc.common
ln -sf "$VWATCH" /usr/sbin/vwatch
printf '#!/bin/sh\n[ "$1" = --version ] && { echo 1.0.22; exit 0; }\necho "varnholt $*" >> "$SANDBOX_CALLS"\n' \
  > /usr/sbin/varnholt
chmod 755 /usr/sbin/varnholt
mkdir -p /tmp/sysinfo
echo tplink,eap225-v3 > /tmp/sysinfo/board_name

# The update server: its own certificate authority, trusted by the fetch tool through
# SSL_CERT_FILE, and the files of version 1.0.23.
work=$(mktemp -d)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=update.varnholt.net \
  -keyout "$work/server.key" -out "$work/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:update.varnholt.net\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/server.pem" >/dev/null 2>&1
www=$work/www
dir=$www/download/zelkora/1.0.23/ath79/generic
image=zelkora-ath79-generic-tplink_eap225-v3-squashfs-sysupgrade
mkdir -p "$dir"
head -c 300000 /dev/urandom > "$dir/$image.bin"
(cd "$dir" && md5sum "$image.bin" > "$image.md5")
ip netns exec "$SANDBOX_WAN_NS" "$HERE/update_server.py" "$www" "$work/server.pem" "$work/server.key" \
  198.51.100.2 443 8443 > "$work/server.out" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
server_ready() { grep -q ready "$work/server.out"; }
wait_until 10 "$server" server_ready || { echo "no update server: $(cat "$work/server.out")"; exit 1; }
export SSL_CERT_FILE=$work/ca.pem
template='https://update.varnholt.net/download/zelkora/%s/ath79/generic/zelkora-ath79-generic-%s-squashfs-sysupgrade.%s'

mark() { wc -l < "$SANDBOX_CALLS"; }
calls_after() { sed -n "$(($1 + 1)),\$p" "$SANDBOX_CALLS"; }
restarted_after() { calls_after "$1" | grep -qx 'varnholt -r'; }
# Starts the supervisor as the watchdog would and waits for its restart of the daemon; the
# supervisor, then in its settling wait, is ended. Sets CALLS to the stand-ins' calls meanwhile.
supervise() {
  local m pid
  m=$(mark)
  rm -f /tmp/firmware.img /tmp/firmware.md5
  /usr/sbin/vwatch -s
  wait_until 60 $$ restarted_after "$m" || fail "$1: the daemon was not restarted"
  for pid in $(pgrep /usr/sbin/vwatch); do kill "$pid"; done
  CALLS=$(calls_after "$m")
}
flashed() { grep -qx 'sysupgrade -q /tmp/firmware.img' <<< "$CALLS"; }
downloads() { grep -c '^wget --timeout=20 -O ' <<< "$CALLS"; }

# The latest version as the daemon's version check fetches it.
publish() { printf '%s\n' "$1" > "$www/download/zelkora/latest_zelkora_ver.txt"; }
fetch_latest() {
  wget -q -T 2 -O - https://update.varnholt.net/download/zelkora/latest_zelkora_ver.txt |
    head -n 1 | tr -d '\n' > /tmp/latest_zelkora_ver.txt
}
printf '%s' "$template" > /etc/sysupgrade_file.txt

# 1. A newer version whose image matches its digest ("digest  name") is downloaded and flashed.
publish 1.0.23
fetch_latest
expect_eq "latest version fetched" 1.0.23 "$(cat /tmp/latest_zelkora_ver.txt)"
supervise "matching digest"
flashed && ok || fail "matching image not flashed: $CALLS"
expect_eq "downloads" 2 "$(downloads)"
cmp -s /tmp/firmware.img "$dir/$image.bin" && ok || fail "downloaded image differs"
grep -q "Vwatch: 0: firmware_link: https://update.varnholt.net/download/zelkora/1.0.23/ath79/generic/$image.bin$" \
  "$SANDBOX_SYSLOG" && ok || fail "no firmware_link line"
grep -q "Vwatch: 0: md5_link https://update.varnholt.net/download/zelkora/1.0.23/ath79/generic/$image.md5$" \
  "$SANDBOX_SYSLOG" && ok || fail "no md5_link line"
grep -q 'Vwatch Info: 0: Varnholt PID: 0$' "$SANDBOX_SYSLOG" && ok || fail "no PID line"

# 2. Failures: nothing is flashed and the daemon is restarted all the same.
good_digest=$(cat "$dir/$image.md5")
failure_case() { # NAME DOWNLOADS_EXPECTED
  supervise "$1"
  flashed && fail "$1: flashed" || ok
  expect_eq "$1: downloads" "$2" "$(downloads)"
}
echo "00000000000000000000000000000000  $image.bin" > "$dir/$image.md5"
failure_case "wrong digest" 2
echo "<html>Not Found</html>" > "$dir/$image.md5"
failure_case "garbled digest file" 2
rm "$dir/$image.md5"
failure_case "digest missing on the server" 2
echo "$good_digest" > "$dir/$image.md5"
unset SSL_CERT_FILE
failure_case "untrusted server certificate" 1
export SSL_CERT_FILE=$work/ca.pem
for latest in 1.0.22 1.0.3 '1.0.23;reboot' ''; do
  printf '%s' "$latest" > /tmp/latest_zelkora_ver.txt
  failure_case "latest version '$latest'" 0
done
printf '1.0.23' > /tmp/latest_zelkora_ver.txt
printf '%s' "${template/update.varnholt.net/update.varnholt.net:8443}" > /etc/sysupgrade_file.txt
failure_case "server that never answers" 1
rm /etc/sysupgrade_file.txt
failure_case "no URL template" 0

finish
