#!/bin/bash
# Sites of simulated gateways and a controller stand-in, each gateway in its own network
# namespace on one bridge. For each site size it prints, per run and as the median of the runs,
# the seconds from the start of the gateways to the controller's first status and first
# statistics message, and to the moment it has a status and a statistics message of every
# gateway.
#   cluster_bench.sh BUILD_DIR [SIZES] [RUNS] [LIMIT_S]    (root; sizes 2..250, default
#   "20 100 250", 3 runs, a run gives up after LIMIT_S seconds, default 900)
# CLUSTER_BENCH_LOGS=DIR keeps each run's logs (controller, one per gateway) under DIR.
set -u
build=$(cd "$1" && pwd) sizes=${2:-20 100 250} runs=${3:-3} limit=${4:-900}
repo=$(cd "$(dirname "$0")/.." && pwd)
sim=$build/bench/cluster_gateway_sim standin=$build/tests/cluster/controller_standin
tag=vcb$$ dir=$(mktemp -d /tmp/vcb.XXXXXX)
net=192.168.77 controller=192.168.77.254

teardown() {
  local ns pids
  for ns in $(ip netns list | awk '{print $1}' | grep "^$tag-"); do
    pids=$(ip netns pids "$ns" | tr '\n' ' ')
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$ns"
  done
}
trap 'teardown; rm -rf "$dir"' EXIT

# Distinct gateways (tag 012, the gateway's MAC) the controller has statistics (071) or a
# status with points (004 with 011) of.
reported() {
  awk -v type="type=$1" '$1 == "msg" && $3 == type && (type != "type=004" || /\t011=/) {
      if (match($0, /\t012=[^\t]*/)) seen[substr($0, RSTART + 5, RLENGTH - 5)] = 1 }
    END { print length(seen) }' "$dir/controller.log"
}

# One run of a site of $1 gateways; prints "first_status first_stats all_status all_stats",
# "-" for what did not happen within the limit.
run_site() {
  local gateways=$1 i ns world=$tag-world
  : > "$dir/controller.log"
  rm -f "$dir"/g*.log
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
  done
  local start=$(date +%s.%N)
  for i in $(seq 1 "$gateways"); do
    # Points rise with the number: the last gateway is the master.
    ip netns exec "$tag-g$i" "$sim" "$net.$i" 24 $((1000 + i)) "$controller" "$dir/keys" \
      > /dev/null 2> "$dir/g$i.log" &
  done
  local first_status=- first_stats=- all_status=- all_stats=- t status stats
  while :; do
    t=$(echo "$(date +%s.%N) - $start" | bc -l)
    status=$(reported 004) stats=$(reported 071)
    [ "$first_status" = - ] && [ "$status" -gt 0 ] && first_status=$t
    [ "$first_stats" = - ] && [ "$stats" -gt 0 ] && first_stats=$t
    [ "$all_status" = - ] && [ "$status" -ge "$gateways" ] && all_status=$t
    [ "$all_stats" = - ] && [ "$stats" -ge "$gateways" ] && all_stats=$t
    [ "$all_status" != - ] && [ "$all_stats" != - ] && break
    if [ "$(echo "$t > $limit" | bc)" = 1 ]; then
      echo "  (limit reached: status of $status, statistics of $stats of $gateways)" >&2
      break
    fi
    sleep 1
  done
  if [ -n "${CLUSTER_BENCH_LOGS:-}" ]; then
    local keep=$CLUSTER_BENCH_LOGS/$gateways-$(date +%s)
    mkdir -p "$keep" && cp "$dir"/*.log "$keep"/
  fi
  teardown
  local f
  for f in "$first_status" "$first_stats" "$all_status" "$all_stats"; do
    [ "$f" = - ] && printf '%8s ' - || printf '%8.1f ' "$f"
  done
  echo
}

# The median of the numbers on standard input, one a line; "-" (not reached) sorts last.
median() {
  sed 's/^-$/1e99/' | sort -g | awk '{ v[NR] = $1 } END {
    m = v[int((NR + 1) / 2)]; print (m == "1e99" ? "-" : m) }'
}

"$repo/scripts/make-link-keys.sh" "$dir/keys"
echo "seconds from the gateways' start to the controller's first and to every gateway's message"
printf '%9s %4s %8s %8s %8s %8s\n' gateways run 1st-004 1st-071 all-004 all-071
for gateways in $sizes; do
  results=()
  for run in $(seq 1 "$runs"); do
    line=$(run_site "$gateways")
    results+=("$line")
    printf '%9s %4s %s\n' "$gateways" "$run" "$line"
  done
  for column in 1 2 3 4; do
    medians[$column]=$(printf '%s\n' "${results[@]}" | awk -v c="$column" '{print $c}' | median)
  done
  printf '%9s %4s %8s %8s %8s %8s\n' "$gateways" median "${medians[1]}" "${medians[2]}" \
    "${medians[3]}" "${medians[4]}"
done
