# Three gateways and a controller on one WAN bridge, for the cluster's sandbox tests (sourced).
#
# Each gateway is a sandbox of tests/sandbox/sandbox.sh (its own network and mount namespaces,
# firmware root, syslog listener and memory figure); its WAN port is moved from the sandbox's
# own wan namespace onto the bridge br-wan of a shared "world" namespace, which holds the
# controller host 192.168.50.254 (default route, controller stand-in, time and public-address
# services). Gateway addresses: 192.168.50.1, .12 and .13 (one a prefix of the others as text).
#
#   topology_up MEM_KB_1 MEM_KB_12 MEM_KB_13   sets GW_IDS, GW_ADDRS, WORLD_NS, KEYS, CTRL_LOG
#   start_controller INFO REPORT                the stand-in on 192.168.50.254:4446
#   start_radius                                FreeRADIUS of the shipped settings (192.0.2.10),
#                                               user alice; radius_detail prints its detail files
#   client_login N                              alice logs in from gateway N's client namespace
#   start_gateway N / stop_gateway N            the daemon of gateway N (0, 1, 2), by its pid
#   gw_syslog N, gw_mac N, gw_exec N CMD...
#   master_is N ADDR, all_elect ADDR, reports_via_master N
#   cut_off_gateway N / heal_partition           nftables on the bridge of the world namespace
#   topology_down                               (also run on exit)
# Needs DAEMON and STANDIN (the binaries) and SB_DIR (tests/sandbox).
WORLD_ADDR=192.168.50.254
GW_ADDRS=(192.168.50.1 192.168.50.12 192.168.50.13)
GW_IDS=()
WORLD_NS=
TOPO_DIR=

sb() { "$SB_DIR/sandbox.sh" "$@"; }
gw_dir() { echo "${SANDBOX_BASE:-/tmp}/vsb.${GW_IDS[$1]}"; }
gw_syslog() { echo "$(gw_dir "$1")/syslog.log"; }
gw_ns() { echo "vsb-${GW_IDS[$1]}-gw"; }
gw_exec() { local n=$1; shift; sb exec "${GW_IDS[$n]}" -- "$@"; }
gw_mac() { # upper-case pairs joined by "-", as the gateway reports itself
  ip -n "$(gw_ns "$1")" -br link show br-lan | awk '{print toupper($3)}' | tr : -
}

topology_down() {
  local id pids
  [ -n "$TOPO_DIR" ] && [ -d "$TOPO_DIR/radius" ] && "$SB_DIR/freeradius.sh" stop "$TOPO_DIR/radius"
  if [ -n "$WORLD_NS" ] && [ -e "/run/netns/$WORLD_NS" ]; then
    pids=$(ip netns pids "$WORLD_NS" 2>/dev/null | tr '\n' ' ')
    [ -n "$pids" ] && kill $pids 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8; do
      [ -z "$(ip netns pids "$WORLD_NS" 2>/dev/null)" ] && break
      sleep 0.25
    done
    pids=$(ip netns pids "$WORLD_NS" 2>/dev/null | tr '\n' ' ')
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$WORLD_NS" 2>/dev/null
  fi
  for id in "${GW_IDS[@]}"; do sb down "$id"; done
  [ -n "$TOPO_DIR" ] && rm -rf "$TOPO_DIR"
  GW_IDS=() WORLD_NS= TOPO_DIR=
}

# A fake wireless device for the radio listing (the host has none), in the gateway's mount
# namespace only: /sys/class becomes a tmpfs holding the host's classes and "ieee80211/phy0".
add_fake_radio() {
  gw_exec "$1" /bin/bash -c '
    set -e
    mkdir -p /tmp/host-sys-class
    mount --bind /sys/class /tmp/host-sys-class
    mount -t tmpfs sysclass /sys/class
    for d in /tmp/host-sys-class/*; do
      mkdir "/sys/class/${d##*/}"
      mount --rbind "$d" "/sys/class/${d##*/}"
    done
    mkdir -p /sys/class/ieee80211/phy0'
}

topology_up() {
  local mems=("$@") n id wan
  TOPO_DIR=$(mktemp -d /tmp/vcluster.XXXXXX)
  KEYS=$TOPO_DIR/vcontroller.keys
  CTRL_LOG=$TOPO_DIR/controller.log
  CTRL_COMMANDS=$TOPO_DIR/controller.commands
  : > "$CTRL_LOG"
  : > "$CTRL_COMMANDS"
  "$SB_DIR/../../scripts/make-link-keys.sh" "$KEYS" || return 1
  WORLD_NS=vcl-$(basename "$TOPO_DIR" | cut -d. -f2)-world
  ip netns add "$WORLD_NS" || return 1
  ip -n "$WORLD_NS" link set lo up
  ip -n "$WORLD_NS" link add br-wan type bridge
  ip -n "$WORLD_NS" addr add "$WORLD_ADDR/24" dev br-wan
  ip -n "$WORLD_NS" link set br-wan up
  for n in 0 1 2; do
    id=$(sb up --mem-kb "${mems[$n]}") || return 1
    GW_IDS+=("$id")
    # The sandbox's WAN link now ends on the shared bridge.
    wan="vsb-$id-wan"
    ip -n "$wan" link set eth0 down
    ip -n "$wan" link set eth0 name "wg$n"
    ip -n "$wan" link set "wg$n" netns "$WORLD_NS"
    ip -n "$WORLD_NS" link set "wg$n" master br-wan
    ip -n "$WORLD_NS" link set "wg$n" up
    gw_exec "$n" /bin/bash -c "
      set -e
      # The extra LAN-side addresses would come before the WAN address in the address scan.
      ip addr del 10.200.1.1/32 dev br-lan; ip addr del 10.200.2.1/32 dev br-lan
      ip addr flush dev eth1
      ip addr add ${GW_ADDRS[$n]}/24 dev eth1
      ip route replace default via $WORLD_ADDR
      # A cluster, and the radios given one second after a Wi-Fi reload.
      sed -i 's/^master_slave = 0 ;/master_slave = 1 ;\nwifi_reload_wait = 1 ;/' /etc/varnholtconfig.ini
      sed -i 's/ controller.varnholt.net//' /etc/hosts
      echo '$WORLD_ADDR controller.varnholt.net ip.varnholt.net' >> /etc/hosts
      install -m 600 '$KEYS' /etc/vcontroller.keys" || return 1
    add_fake_radio "$n" || return 1
  done
  ip netns exec "$WORLD_NS" python3 "$SB_DIR/../cluster/world_services.py" "$WORLD_ADDR" \
    203.0.113.50 > "$TOPO_DIR/world.log" 2>&1 &
}

start_controller() { # INFO REPORT: the intervals it gives each gateway that connects
  ip netns exec "$WORLD_NS" "$STANDIN" "$WORLD_ADDR:4446" "$KEYS" "$CTRL_LOG" "$1" "$2" \
    "$CTRL_COMMANDS" > "$TOPO_DIR/standin.out" 2>&1 &
  CTRL_PID=$!
}

start_radius() {
  ip -n "$WORLD_NS" addr add 192.0.2.10/32 dev lo
  printf 'alice Cleartext-Password := "wonderland"\n\tSession-Timeout = 3600\n' > "$TOPO_DIR/users"
  "$SB_DIR/freeradius.sh" start "$TOPO_DIR/radius" --netns "$WORLD_NS" --addr 192.0.2.10 \
    --users "$TOPO_DIR/users"
}
radius_detail() { cat "$TOPO_DIR"/radius/log/radacct/*/detail-* 2>/dev/null; }

client_ns() { echo "vsb-${GW_IDS[$1]}-client"; }
client_login() { # N -> the status line of the login answer
  ip netns exec "$(client_ns "$1")" curl -s -i --max-time 12 \
    --resolve hotspot.varnholt.net:80:10.200.0.1 \
    "http://hotspot.varnholt.net/linkloginonly?username=alice&password=wonderland&dst=http%3A%2F%2F192.0.2.80%2F" |
    head -1 | tr -d '\r'
}
portal_up() { gw_exec "$1" ss -Hltn 'sport = :8081' | grep -q 8081; }

gw_daemon_pid() {
  local pid
  for pid in $(ip netns pids "$(gw_ns "$1")" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = varnholt ] && { echo "$pid"; return 0; }
  done
  return 1
}

start_gateway() {
  # The daemon forks into the background itself (is_service).
  gw_exec "$1" "$DAEMON" > "$(gw_dir "$1")/daemon.out" 2>&1
}

stop_gateway() {
  local pid
  pid=$(gw_daemon_pid "$1") || return 0
  kill -KILL "$pid"
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.25; done
}

# Cuts gateway N off from the other gateways (the controller host stays reachable), or heals it.
cut_off_gateway() {
  ip netns exec "$WORLD_NS" nft -f - <<NFT
table bridge partition {
  chain forward {
    type filter hook forward priority 0;
    iifname "wg$1" drop
    oifname "wg$1" drop
  }
}
NFT
}
heal_partition() { ip netns exec "$WORLD_NS" nft delete table bridge partition; }

A=0 B=1 C=2  # .1, .12 (the most memory: the master) and .13 (the next)
master_is() { grep -q "MASTER IS : $2 " "$(gw_syslog "$1")"; }
all_elect() { master_is $A "$1" && master_is $B "$1" && master_is $C "$1"; }
# Gateway N's statistics reach the controller through the master .12.
reports_via_master() { grep -q "^msg from=192.168.50.12:[0-9]* type=071 .*012=$(gw_mac "$1")" "$CTRL_LOG"; }

# cluster_prepare [radius]: the three gateways with memory figures that make .12 the master, the
# controller stand-in (info interval 15 s, report interval 30 s) and, when asked, FreeRADIUS;
# no daemon runs yet. start_gateways N...: starts those gateways' daemons at once and returns
# once each has been started. cluster_up [radius]: both, for all three.
cluster_prepare() {
  topology_up 16777216 67108864 33554432 || { echo "topology failed"; return 1; }
  if [ "${1:-}" = radius ]; then
    start_radius || { echo "FreeRADIUS did not start"; return 1; }
  fi
  start_controller 15 30
}
start_gateways() {
  local starts=() n
  for n in "$@"; do start_gateway "$n" & starts+=($!); done
  wait "${starts[@]}"
}
cluster_up() { cluster_prepare "$@" && start_gateways $A $B $C; }
