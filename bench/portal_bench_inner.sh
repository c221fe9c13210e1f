#!/bin/bash
# The inside of portal_bench.sh (runs in the sandbox's gateway namespace).
set -u
build=$1 logins=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
W=$SANDBOX_DIR/portal-bench
mkdir -p "$W"
core=1 load_cores=2-5

printf 'alice Cleartext-Password := "wonderland"\n\tMikrotik-Rate-Limit = "2M/4M"\n' > "$W/users"
"$here/../tests/sandbox/freeradius.sh" start "$W/radius" --netns "$SANDBOX_WAN_NS" --users "$W/users"
trap '"$here/../tests/sandbox/freeradius.sh" stop "$W/radius"' EXIT

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$build/src/daemon/varnholt" > "$W/daemon.out" 2>&1 &
daemon=$!
for _ in $(seq 180); do ss -Hltn 'sport = :8081' | grep -q 8081 && break; sleep 0.5; done
ss -Hltn 'sport = :8081' | grep -q 8081 || { echo "daemon did not start"; cat "$W/daemon.out"; exit 1; }
taskset -a -p -c "$core" "$daemon" >/dev/null

on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
# Every request is a new connection: let the load generators' namespaces reuse their ports.
for ns in "$SANDBOX_CLIENT_NS" "$SANDBOX_GW_NS"; do
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65000"
done
location=$(on_client curl -s -o /dev/null -w '%{redirect_url}' http://10.200.0.1:8081/)

# The peer: nginx answering every request with a 302 of the same Location, closing the
# connection after it as the portal does, on the same core.
mkdir -p "$W/nginx"
cat > "$W/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;  # one request per connection, as the portal answers
  client_body_temp_path $W/nginx/body;
  proxy_temp_path $W/nginx/proxy;
  fastcgi_temp_path $W/nginx/fastcgi;
  uwsgi_temp_path $W/nginx/uwsgi;
  scgi_temp_path $W/nginx/scgi;
  server {
    listen 192.0.2.80:8080;
    location / { return 302 "$location"; }
  }
}
CONF
ip netns exec "$SANDBOX_WAN_NS" taskset -c "$core" nginx -c "$W/nginx/nginx.conf" &
nginx=$!
sleep 1

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# The machine is shared: the two servers take turns, and each pair gives a ratio.
echo "== redirects per second, 64 connections, 5 rounds of ${seconds} s each, server on core $core"
: > "$W/ours" ; : > "$W/peer" ; : > "$W/ratio"
for round in 1 2 3 4 5; do
  ours=$(on_client taskset -c "$load_cores" wrk -t4 -c64 -d"${seconds}s" http://10.200.0.1:8081/ | rate)
  peer=$(taskset -c "$load_cores" wrk -t4 -c64 -d"${seconds}s" http://192.0.2.80:8080/ | rate)
  echo "$ours" >> "$W/ours"; echo "$peer" >> "$W/peer"
  echo "scale=3; $ours / $peer" | bc >> "$W/ratio"
  echo "  round $round: portal $ours req/s, nginx $peer req/s"
done
echo "portal redirect: median $(median < "$W/ours") req/s   nginx 302: median $(median < "$W/peer") req/s   ratio median $(median < "$W/ratio")"
kill "$nginx" 2>/dev/null

echo "== login latency, ${logins} logins"
on_client "$build/bench/portal_login_bench" "$logins" alice wonderland
printf 'User-Name = "alice", User-Password = "wonderland"\n' > "$W/request"
times=()
for _ in $(seq "$logins"); do
  start=$(date +%s%N)
  radclient -q -f "$W/request" 192.0.2.10:1812 auth vorpal >/dev/null 2>&1
  times+=($(( ($(date +%s%N) - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR]=$1} END {
  printf "radclient alone (one process per request): median %.1f ms, p99 %.1f ms\n",
    v[int(NR*0.5+0.5)]/1000, v[int(NR*0.99+0.5)]/1000 }'
kill "$daemon"
