#!/bin/bash
# Cost of the walled-garden additions in the DNS server: time from question to answer for N
# names that open a new address (three iptables runs each) against N names that match no entry,
# both answered by the upstream stand-in (no cache hit), through the patched dnsmasq in one
# sandbox run. Prints median and p99 of each.
#   bench/dns_answer_bench.sh BUILD_DIR [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: dns_answer_bench.sh BUILD_DIR [N]}
n=${2:-200}
[ -x "$build/src/dns/dnsmasq" ] || { echo "dnsmasq not built in $build" >&2; exit 2; }
exec "$here/../tests/sandbox/sandbox.sh" run -- /bin/bash -c '
  set -eu
  dnsmasq=$1 n=$2 peer=$3
  names=()
  for i in $(seq 1 "$n"); do
    names+=("open$i.garden.test=10.10.$((i / 250)).$((i % 250 + 1))" "plain$i.test=10.20.$((i / 250)).$((i % 250 + 1))")
  done
  ip netns exec "$SANDBOX_WAN_NS" python3 "$peer" serve 198.51.100.2 "${names[@]}" &
  upstream=$!
  echo "*.garden.test" > /etc/whitelist.txt
  install -m 755 "$dnsmasq" /usr/sbin/dnsmasq
  ASAN_OPTIONS=detect_leaks=0 /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --server=198.51.100.2 --interface=br-lan --bind-interfaces --user=root --group=root \
    --pid-file= &
  server=$!
  trap "kill $upstream $server 2>/dev/null; wait $upstream $server 2>/dev/null" EXIT
  for _ in $(seq 50); do grep -q "started, version" "$SANDBOX_SYSLOG" && break; sleep 0.1; done
  ip netns exec "$SANDBOX_CLIENT_NS" python3 - "$n" <<PY
import socket, statistics, struct, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
def query(name):
    q = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0\0\1\0\1"
    start = time.perf_counter()
    s.sendto(q, ("10.200.0.1", 53))
    s.recv(4096)
    return (time.perf_counter() - start) * 1000
for kind, fmt in (("no entry matches", "plain%d.test"), ("opens a new address", "open%d.garden.test")):
    t = sorted(query(fmt % i) for i in range(1, n + 1))
    print("answer, %-20s median %.2f ms  p99 %.2f ms  (%d names)" %
          (kind + ":", statistics.median(t), t[int(len(t) * 0.99) - 1], n))
PY
' _ "$build/src/dns/dnsmasq" "$n" "$here/../tests/dns/dns_peer.py"
