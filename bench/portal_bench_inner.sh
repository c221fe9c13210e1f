#!/bin/bash
# The inside of portal_bench.sh (runs in the sandbox's gateway namespace).
set -u
build=$1 logins=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
W=$SANDBOX_DIR/portal-bench
LOAD=$build/tests/web/portal_load
mkdir -p "$W"
# The servers on the last processor this run may use, the load generators on up to four before it.
allowed_cpus() {
  local r a b
  for r in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
    a=${r%-*} b=${r#*-}
    seq "$a" "$b"
  done
}
cpus=($(allowed_cpus))
core=${cpus[-1]}
load=("${cpus[@]:0:${#cpus[@]}-1}")
[ ${#load[@]} -gt 4 ] && load=("${load[@]: -4}")
[ ${#load[@]} -gt 0 ] || load=("$core")
load_cores=$(IFS=,; echo "${load[*]}")
wrk_connections=64

printf 'alice Cleartext-Password := "wonderland"\n\tMikrotik-Rate-Limit = "2M/4M"\n' > "$W/users"
"$here/../tests/sandbox/freeradius.sh" start "$W/radius" --netns "$SANDBOX_WAN_NS" --users "$W/users"
nginx=
trap '[ -n "$nginx" ] && kill "$nginx"; "$here/../tests/sandbox/freeradius.sh" stop "$W/radius"' EXIT

sed -i 's/^is_service = 1 ;$/is_service = 0 ;/' /etc/varnholtconfig.ini
"$build/src/daemon/varnholt" > "$W/daemon.out" 2>&1 &
daemon=$!
# Up: the web server listens and the firewall's guard is in place.
portal_up() {
  ss -Hltn 'sport = :8081' | grep -q 8081 && iptables -S INP_HSINIT 2>/dev/null | grep -q connlimit
}
for _ in $(seq 180); do portal_up && break; sleep 0.5; done
portal_up || { echo "daemon did not start"; cat "$W/daemon.out"; exit 1; }
taskset -a -p -c "$core" "$daemon" >/dev/null

on_client() { ip netns exec "$SANDBOX_CLIENT_NS" "$@"; }
client() { echo "10.200.0.$((10 + $1))"; }
# Every request is a new connection: let the load generators reuse their ports.
for ns in "$SANDBOX_CLIENT_NS" "$SANDBOX_GW_NS"; do
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65000"
done
location=$(on_client curl -s -o /dev/null -w '%{redirect_url}' http://10.200.0.1:8081/)

# The peer: nginx on the gateway answering every request with a 302 of the same Location and
# closing the connection after it, as the portal does, on the same core.
mkdir -p "$W/nginx"
cat > "$W/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $W/nginx/body;
  proxy_temp_path $W/nginx/proxy;
  fastcgi_temp_path $W/nginx/fastcgi;
  uwsgi_temp_path $W/nginx/uwsgi;
  scgi_temp_path $W/nginx/scgi;
  server {
    listen 10.200.0.1:8080;
    location / { return 302 "$location"; }
  }
}
CONF
taskset -c "$core" nginx -c "$W/nginx/nginx.conf" &
nginx=$!
for _ in $(seq 20); do ss -Hltn 'sport = :8080' | grep -q 8080 && break; sleep 0.2; done

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
wrk_rate() { # URL
  on_client taskset -c "$load_cores" wrk -t2 -c"$wrk_connections" -d"${seconds}s" \
    -H 'Connection: close' "$1" | rate
}
# Neighbour entries of other clients on the LAN bridge, up to COUNT in all.
neighbours_to() { # COUNT
  local have
  have=$(ip -4 neigh show dev br-lan | wc -l)
  for n in $(seq "$have" $(($1 - 1))); do
    printf 'neigh replace 10.200.%d.%d lladdr 02:00:00:00:%02x:%02x dev br-lan nud permanent\n' \
      $((8 + n / 250)) $((1 + n % 250)) $((n / 256)) $((n % 256))
  done > "$W/neigh.batch"
  ip -batch "$W/neigh.batch"
}

# Both are reached as a held client reaches the portal: a request to an outside web server,
# turned to the gateway's port by a REDIRECT rule of the hotspot firewall. nginx's rule sits right
# above the portal's own (port 80 to 8081), for another outside address.
portal_url=http://192.0.2.80/ peer_url=http://192.0.2.81/
portal_rule=$(iptables -t nat -S PRE_HSINIT | grep -n -- '--dport 80 -j REDIRECT --to-ports 8081' | cut -d: -f1 | head -n 1)
[ -n "$portal_rule" ] || { echo "no REDIRECT to 8081 in PRE_HSINIT"; iptables -t nat -S PRE_HSINIT; exit 1; }
iptables -t nat -I PRE_HSINIT $((portal_rule - 1)) -p tcp -d 192.0.2.81 --dport 80 -j REDIRECT --to-ports 8080
echo "== redirects per second through the REDIRECT of a held client, wrk $wrk_connections connections, Connection: close, 3 rounds of ${seconds} s, servers on processor $core, wrk on $load_cores"
# wrk's thousands of connections a second come from one client address. The kernel's connlimit
# counts a client's closed connections until it gets round to forgetting them (a few at each
# new one), so at that rate the per-client cap would measure the firewall: lift it for wrk.
echo "  (the per-client connection cap is lifted for wrk's $(client 0) during these rounds)"
iptables -I INP_HSINIT -s "$(client 0)" -j RETURN
for neighbours in 2 2000; do
  neighbours_to "$neighbours"
  : > "$W/ours"; : > "$W/peer"; : > "$W/ratio"
  for round in 1 2 3; do
    ours=$(wrk_rate "$portal_url")
    peer=$(wrk_rate "$peer_url")
    echo "$ours" >> "$W/ours"; echo "$peer" >> "$W/peer"
    echo "scale=3; $ours / $peer" | bc >> "$W/ratio"
    echo "  $(ip -4 neigh show dev br-lan | wc -l) neighbours, round $round: portal $ours req/s, nginx $peer req/s"
  done
  echo "portal redirect, $neighbours neighbours: median $(median < "$W/ours") req/s   nginx 302: median $(median < "$W/peer") req/s   ratio median $(median < "$W/ratio")"
done
iptables -D INP_HSINIT -s "$(client 0)" -j RETURN

echo "== capacity: redirects of $(client 2) (p99 of 100) while $(client 1) holds 2000 connections"
probe() { on_client "$LOAD" probe 100 20 "$(client 2)" 10.200.0.1 "$1" | sed 's/^probes: //'; }
echo "  no load: portal $(probe 8081)   nginx $(probe 8080)"
for mode in idle slow post; do
  line="  $mode:"
  for port in 8081 8080; do
    on_client "$LOAD" hold "$mode" 2000 "$(client 1)" 10.200.0.1 "$port" 30 > /dev/null 2>&1 &
    hold=$!
    sleep 3  # the hold opens its connections in its first pass; the figure is what follows
    [ "$port" = 8081 ] && line="$line portal" || line="$line   nginx"
    line="$line $(probe "$port")"
    kill "$hold"; wait "$hold" 2>/dev/null
  done
  echo "$line"
done
flooders=()
for n in $(seq 3 12); do flooders+=("$(client "$n")"); done
on_client "$LOAD" flood 500 10 10.200.0.1 8081 alice wrong "${flooders[@]}" > "$W/flood" &
flood=$!
sleep 1
echo "  500 wrong-password logins/s from 10 clients: portal $(probe 8081)"
wait "$flood"
echo "  $(cat "$W/flood")"
# The flooders' last logins wait for their rejects (FreeRADIUS delays them a second); a client's
# next login would be refused until then.
flooder_waits() { ss -Htn state established "( sport = :8081 )" | grep -Eq ' 10\.200\.0\.(1[3-9]|2[0-2]):'; }
for _ in $(seq 50); do flooder_waits || break; sleep 0.1; done

echo "== login latency, ${logins} logins"
on_client "$build/bench/portal_login_bench" "$logins" alice wonderland
printf 'User-Name = "alice", User-Password = "wonderland"\n' > "$W/request"
start=$(date +%s%N)
radclient -q -c "$logins" -p 1 -f "$W/request" 192.0.2.10:1812 auth vorpal >/dev/null 2>&1
echo "radclient alone, one process, ${logins} requests one at a time: $(echo "scale=2; ($(date +%s%N) - $start) / 1000000 / $logins" | bc) ms each (mean, process start included)"
kill "$daemon"
