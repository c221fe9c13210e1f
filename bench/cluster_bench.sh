#!/bin/bash
# A hundred gateways of one cluster and a controller stand-in, each in its own network namespace
# on one bridge: prints, every 30 s, the master's CPU use and what the controller receives.
#   cluster_bench.sh BUILD_DIR [GATEWAYS] [SECONDS]     (root; GATEWAYS 2..250, default 100)
set -u
build=$(cd "$1" && pwd) gateways=${2:-100} seconds=${3:-180}
repo=$(cd "$(dirname "$0")/.." && pwd)
sim=$build/bench/cluster_gateway_sim standin=$build/tests/cluster/controller_standin
tag=vcb$$ world=vcb$$-world dir=$(mktemp -d /tmp/vcb.XXXXXX)
net=192.168.77 controller=192.168.77.254

cleanup() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$tag-"); do
    pids=$(ip netns pids "$ns" | tr '\n' ' ')
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$ns"
  done
  rm -rf "$dir"
}
trap cleanup EXIT

"$repo/scripts/make-link-keys.sh" "$dir/keys"
ip netns add "$world"
ip -n "$world" link set lo up
ip -n "$world" link add br-wan type bridge
ip -n "$world" addr add "$controller/24" dev br-wan
ip -n "$world" link set br-wan up
ip netns exec "$world" "$standin" "$controller:4446" "$dir/keys" "$dir/controller.log" 15 30 \
  > /dev/null 2>&1 &
for i in $(seq 1 "$gateways"); do
  ns=$tag-g$i
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add br-lan type bridge  # the LAN bridge whose MAC the gateway reports
  ip -n "$ns" link set br-lan up
  ip -n "$world" link add "p$i" type veth peer name eth1 netns "$ns"
  ip -n "$world" link set "p$i" master br-wan up
  ip -n "$ns" addr add "$net.$i/24" dev eth1
  ip -n "$ns" link set eth1 up
  # Points rise with the number: the last gateway is the master.
  ip netns exec "$ns" "$sim" "$net.$i" 24 $((1000 + i)) "$controller" "$dir/keys" \
    > /dev/null 2>&1 &
done
master_pid=$(ip netns pids "$tag-g$gateways" | head -1)
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$master_pid/stat"; }
echo "gateways: $gateways; figures every 30 s (master CPU %, messages at the controller per s)"
printf '%6s %8s %8s %8s %8s %8s\n' t master% status/s stats/s other/s connected
last_ticks=$(cpu_ticks) last_lines=0 t=0
while [ "$t" -lt "$seconds" ]; do
  sleep 30
  t=$((t + 30))
  ticks=$(cpu_ticks) lines=$(wc -l < "$dir/controller.log")
  new=$(tail -n +$((last_lines + 1)) "$dir/controller.log" | head -n $((lines - last_lines)))
  status=$(grep -c 'type=004' <<< "$new") stats=$(grep -c 'type=071' <<< "$new")
  other=$(grep '^msg' <<< "$new" | grep -vc 'type=004\|type=071')
  connected=$(( $(grep -c '^connect' "$dir/controller.log") - $(grep -c '^gone' "$dir/controller.log") ))
  printf '%6d %8.1f %8.1f %8.1f %8.1f %8d\n' "$t" \
    "$(echo "($ticks - $last_ticks) * 100 / ($hz * 30)" | bc -l)" \
    "$(echo "$status / 30" | bc -l)" "$(echo "$stats / 30" | bc -l)" \
    "$(echo "$other / 30" | bc -l)" "$connected"
  last_ticks=$ticks last_lines=$lines
done
echo "controller connections from: $(grep '^connect' "$dir/controller.log" | sed 's/.*=//; s/:.*//' | sort -u | tr '\n' ' ')"
