#!/bin/bash
# A router on a Debian machine, for tests and the demo.
#
#   sandbox.sh run [OPTIONS] -- CMD ARGS...   fresh sandbox, run CMD inside, always tear down,
#                                             exit with CMD's status (what CTest tests call)
#   sandbox.sh up [OPTIONS]                   bring one up and keep it; prints its NAME
#   sandbox.sh exec NAME -- CMD ARGS...       run CMD inside a kept sandbox
#   sandbox.sh down NAME                      tear a sandbox down (always removes all of NAME)
#
# OPTIONS: --clients N    N client addresses 10.200.0.10, .11, ... (default 1)
#          --wifi N       N radios wlan0.. (in br-lan) with guest interfaces wlan0-1.. in the gateway
#          --mem-kb N     MemTotal of the /proc/meminfo fixture (default 131072: 128 MB, so the
#                         large LAN sizing applies)
#          --cpuinfo FILE /proc/cpuinfo fixture (default: the host's, which has no "machine" line)
#          --installed DIR  the product's files from a staged install (DESTDIR of cmake --install)
#                         in place of the tree's firmware/, www/ and the daemon's helper scripts
#
# What CMD finds:
# - It runs in the gateway network namespace: br-lan 10.200.0.1/18 (and 10.200.1.1, 10.200.2.1)
#   with port eth0 to the client namespace, WAN port eth1 198.51.100.1/24 to the wan namespace
#   (198.51.100.2, the default route, and the end of the world: nothing routes further). The
#   wan namespace also owns 192.0.2.10 and 192.0.2.11 (the configured RADIUS servers, see
#   tests/sandbox/freeradius.sh) and 192.0.2.80 (an outside web host), and routes 10.200.0.0/16
#   back to the gateway (the platform's WAN masquerading is not part of the sandbox).
# - It runs in a private mount namespace whose root is an overlay of the host's root with the
#   firmware root $SANDBOX_ROOT as upper layer: /etc, /www, /tmp and every other path the daemon
#   writes change only there. /etc/config, /etc/init.d, /etc/board.d and /www are the firmware
#   root's own folders; /dev is private (with /dev/log), /proc/meminfo (and cpuinfo) are fixtures.
#   Change /etc files through their /etc path, not through $SANDBOX_ROOT/etc, while it is up.
# - PATH starts with the stand-ins (uci, ubus, iwinfo, passwd, reboot, date, ... and iptables,
#   iptables-save, iptables-restore as the legacy variant). Tools that must never act on the host
#   are also shadowed at their absolute paths.
# - Environment: SANDBOX_ID, SANDBOX_GW_NS, SANDBOX_CLIENT_NS, SANDBOX_WAN_NS (netns names for
#   `ip netns exec "$SANDBOX_CLIENT_NS" curl ...`), SANDBOX_ROOT, SANDBOX_CALLS (stand-ins' call
#   log: one line per call, the tool and its arguments shell-quoted), SANDBOX_SYSLOG (one line per
#   datagram received on /dev/log, "<PRI>message" as received), SANDBOX_TLS_CERT (the certificate
#   of /etc/ssl_cert.pem, the web server's key and certificate made for this sandbox, for
#   `curl --cacert`).
# - The firmware root has no console password: the daemon's first start makes one and writes it
#   to /etc/varnholt_console_password (console_password in checks.sh waits for it and prints it).
# - Canned answers: a stand-in first looks for $SANDBOX_ROOT/stub/<tool> (for init scripts
#   $SANDBOX_ROOT/stub/init.d/<script>). An executable stub is run with the call's arguments and
#   its output and status are the answer; any other file is printed as the answer, status 0.
#   Without a stub the stand-in gives a plausible default (see bin/standin).
# Tear-down kills every process left in the sandbox's network namespaces (never one outside),
# deletes the namespaces and the temp dir. A sandbox whose owner died without tearing down is
# removed by the next `run` or `up`.
set -u

SB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$SB_DIR/../.." && pwd)
SB_BASE=${SANDBOX_BASE:-/tmp}
SB_PREFIX=vsb

usage() {
  sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() { echo "sandbox: $*" >&2; exit 2; }

# ---------------------------------------------------------------- names
ns_names() { # ID -> sets GW_NS CLIENT_NS WAN_NS T
  GW_NS="$SB_PREFIX-$1-gw"; CLIENT_NS="$SB_PREFIX-$1-client"; WAN_NS="$SB_PREFIX-$1-wan"
  T="$SB_BASE/$SB_PREFIX.$1"
}

check_name() {
  [[ $1 =~ ^[0-9a-f]{8}$ ]] || die "not a sandbox name: '$1'"
}

# ---------------------------------------------------------------- options
CLIENTS=1 WIFI=0 MEM_KB=131072 CPUINFO= INSTALLED=
parse_options() { # sets REST to what follows "--"
  REST=()
  while [ $# -gt 0 ]; do
    case $1 in
      --clients) CLIENTS=${2:-}; shift 2 ;;
      --wifi) WIFI=${2:-}; shift 2 ;;
      --mem-kb) MEM_KB=${2:-}; shift 2 ;;
      --cpuinfo) CPUINFO=${2:-}; shift 2 ;;
      --installed) INSTALLED=${2:-}; shift 2 ;;
      --) shift; REST=("$@"); return 0 ;;
      *) die "unknown option '$1'" ;;
    esac
  done
  return 0
}

validate_options() {
  [[ $CLIENTS =~ ^[0-9]+$ ]] && [ "$CLIENTS" -ge 1 ] && [ "$CLIENTS" -le 16000 ] ||
    die "--clients wants 1..16000, got '$CLIENTS'"
  [[ $WIFI =~ ^[0-9]+$ ]] && [ "$WIFI" -le 8 ] || die "--wifi wants 0..8, got '$WIFI'"
  [[ $MEM_KB =~ ^[0-9]+$ ]] && [ "$MEM_KB" -ge 1024 ] || die "--mem-kb wants a number of kB, got '$MEM_KB'"
  if [ -n "$CPUINFO" ]; then
    [ -f "$CPUINFO" ] || die "--cpuinfo: no such file '$CPUINFO'"
    CPUINFO=$(cd "$(dirname "$CPUINFO")" && pwd)/$(basename "$CPUINFO")
  fi
  if [ -n "$INSTALLED" ]; then
    [ -d "$INSTALLED/etc" ] || die "--installed: no staged install at '$INSTALLED'"
    INSTALLED=$(cd "$INSTALLED" && pwd)
  fi
}

# ---------------------------------------------------------------- tear-down
# Kills what runs in the sandbox's namespaces, deletes them and the temp dir. Safe to repeat.
teardown_id() {
  local id=$1 ns pids round
  ns_names "$id"
  for round in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    pids=
    for ns in "$GW_NS" "$CLIENT_NS" "$WAN_NS"; do
      [ -e "/run/netns/$ns" ] && pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
    done
    pids=$(echo $pids)
    [ -z "$pids" ] && break
    if [ "$round" -le 6 ]; then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
    sleep 0.25
  done
  for ns in "$GW_NS" "$CLIENT_NS" "$WAN_NS"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null
  done
  if [ -d "$T" ]; then
    rm -rf --one-file-system "$T" 2>/dev/null || { sleep 0.5; rm -rf --one-file-system "$T"; }
  fi
  return 0
}

# Removes sandboxes whose owner process is gone (a runner killed with SIGKILL cannot clean up).
# `up` hands the ownership from itself to the holder and then ends: an owner read just before
# the hand-over is gone just after it, so the owner is read again before anything is removed.
reap_stale() {
  local d id owner
  for d in "$SB_BASE/$SB_PREFIX".*; do
    [ -f "$d/owner" ] || continue
    id=${d##*.}
    [[ $id =~ ^[0-9a-f]{8}$ ]] || continue
    owner=$(cat "$d/owner" 2>/dev/null)
    [[ $owner =~ ^[0-9]+$ ]] || continue
    kill -0 "$owner" 2>/dev/null && continue
    [ "$(cat "$d/owner" 2>/dev/null)" = "$owner" ] || continue
    teardown_id "$id"
  done
}

# ---------------------------------------------------------------- set-up
new_id() {
  local id
  for _ in 1 2 3 4 5 6 7 8; do
    id=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
    if mkdir "$SB_BASE/$SB_PREFIX.$id" 2>/dev/null; then echo "$id"; return 0; fi
  done
  die "cannot create a temp dir in $SB_BASE"
}

# The n-th client address (0-based) from 10.200.0.10 on.
client_addr() {
  local n=$(( $1 + 10 ))
  echo "10.200.$(( n / 256 )).$(( n % 256 ))"
}

write_meminfo() {
  local kb=$1
  cat <<EOF
MemTotal:       $(printf %8d "$kb") kB
MemFree:        $(printf %8d $(( kb / 2 ))) kB
MemAvailable:   $(printf %8d $(( kb * 3 / 5 ))) kB
Buffers:        $(printf %8d $(( kb / 64 ))) kB
Cached:         $(printf %8d $(( kb / 8 ))) kB
SwapCached:            0 kB
Active:         $(printf %8d $(( kb / 8 ))) kB
Inactive:       $(printf %8d $(( kb / 16 ))) kB
SwapTotal:             0 kB
SwapFree:              0 kB
Shmem:          $(printf %8d $(( kb / 128 ))) kB
Slab:           $(printf %8d $(( kb / 32 ))) kB
EOF
}

# Lays down the firmware root: the platform fixtures, then the product's shipped files over them.
make_root() {
  local r=$T/root
  mkdir -p "$r" "$T/ovl-work" "$T/mnt" "$T/bin"
  cp -a "$SB_DIR/root/." "$r/"
  if [ -n "$INSTALLED" ]; then
    cp -a "$INSTALLED/." "$r/"
  else
    cp -a "$REPO_DIR/firmware/etc" "$REPO_DIR/firmware/usr" "$r/"
    install -D -m 755 "$REPO_DIR/scripts/make-link-keys.sh" "$r/usr/lib/varnholt/make-link-keys.sh"
    # The administration pages and their images. No password file: the daemon's first start
    # makes the console's password and leaves it in /etc/varnholt_console_password.
    mkdir -p "$r/www/varnholt"
    cp -a "$REPO_DIR/www/." "$r/www/varnholt/"
  fi
  # The web server's TLS key and certificate: made fresh for each sandbox, never kept.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=hotspot.varnholt.net -addext subjectAltName=DNS:hotspot.varnholt.net,IP:10.200.0.1 \
    -keyout "$T/tls-key.pem" -out "$T/tls-cert.pem" >/dev/null 2>&1 || return 1
  cat "$T/tls-key.pem" "$T/tls-cert.pem" > "$r/etc/ssl_cert.pem"
  chmod 600 "$r/etc/ssl_cert.pem" "$T/tls-key.pem"
  mkdir -p "$r/etc/config" "$r/etc/init.d" "$r/etc/board.d" "$r/www/varnholt" "$r/tmp"
  mkdir -p "$r/stub/init.d"
  # Stand-in init scripts for every platform service the daemon drives.
  local s
  for s in dnsmasq network odhcpd firewall hiddessid; do
    [ -e "$r/etc/init.d/$s" ] || ln -s "$SB_DIR/bin/standin" "$r/etc/init.d/$s"
  done
  [ -e "$r/etc/board.d/04_net_correction" ] ||
    ln -s "$SB_DIR/bin/standin" "$r/etc/board.d/04_net_correction"
  # Host resolution and DNS stay inside the sandbox.
  { grep -v 'varnholt' /etc/hosts 2>/dev/null; cat "$SB_DIR/hosts"; } > "$r/etc/hosts"
  echo "nameserver 127.0.0.1" > "$r/etc/resolv.conf"
  # Tools that must never act on the host are shadowed at their absolute paths as well.
  local tool p
  for tool in passwd reboot halt poweroff insmod rmmod modprobe killall hwclock sysupgrade date; do
    for p in /usr/sbin/$tool /usr/bin/$tool; do
      if [ -e "$p" ] || { [ "$tool" = sysupgrade ] && [ "$p" = /usr/sbin/sysupgrade ]; }; then
        mkdir -p "$r$(dirname "$p")"
        ln -sf "$SB_DIR/bin/$tool" "$r$p"
      fi
    done
  done
  # The real date for reads (the stand-in passes them on).
  cp /usr/bin/date "$T/bin/real-date"
  write_meminfo "$MEM_KB" > "$T/meminfo"
  [ -n "$CPUINFO" ] && cp "$CPUINFO" "$T/cpuinfo"
  : > "$T/calls.log"; : > "$T/syslog.log"
  chmod 0666 "$T/calls.log" "$T/syslog.log"
}

make_network() {
  local i a batch
  ip netns add "$GW_NS" && ip netns add "$CLIENT_NS" && ip netns add "$WAN_NS" || return 1
  for ns in "$GW_NS" "$CLIENT_NS" "$WAN_NS"; do ip -n "$ns" link set lo up || return 1; done
  # LAN: bridge br-lan with port eth0, the veth to the client namespace.
  ip -n "$GW_NS" link add br-lan type bridge || return 1
  ip -n "$GW_NS" link add eth0 type veth peer name eth0 netns "$CLIENT_NS" || return 1
  ip -n "$GW_NS" link set eth0 master br-lan
  ip -n "$GW_NS" addr add 10.200.0.1/18 dev br-lan
  ip -n "$GW_NS" addr add 10.200.1.1/32 dev br-lan
  ip -n "$GW_NS" addr add 10.200.2.1/32 dev br-lan
  ip -n "$GW_NS" link set eth0 up && ip -n "$GW_NS" link set br-lan up || return 1
  batch=$T/client.batch
  : > "$batch"
  for (( i = 0; i < CLIENTS; i++ )); do
    a=$(client_addr "$i")
    if [ "$i" -eq 0 ]; then echo "addr add $a/18 dev eth0"; else echo "addr add $a/32 dev eth0"; fi
  done >> "$batch"
  ip -n "$CLIENT_NS" -batch "$batch" || return 1
  ip -n "$CLIENT_NS" link set eth0 up || return 1
  ip -n "$CLIENT_NS" route add default via 10.200.0.1 || return 1
  # WAN: eth1 to the wan namespace, the gateway's default route.
  ip -n "$GW_NS" link add eth1 type veth peer name eth0 netns "$WAN_NS" || return 1
  ip -n "$GW_NS" addr add 198.51.100.1/24 dev eth1
  ip -n "$WAN_NS" addr add 198.51.100.2/24 dev eth0
  # Outside hosts: the two RADIUS servers of the shipped configuration and a web host.
  for a in 192.0.2.10 192.0.2.11 192.0.2.80; do ip -n "$WAN_NS" addr add "$a/32" dev lo; done
  ip -n "$GW_NS" link set eth1 up && ip -n "$WAN_NS" link set eth0 up || return 1
  ip -n "$GW_NS" route add default via 198.51.100.2 || return 1
  # The platform masquerades LAN traffic on its WAN; here the outside routes back instead.
  ip -n "$WAN_NS" route add 10.200.0.0/16 via 198.51.100.1 || return 1
  ip netns exec "$GW_NS" sysctl -q -w net.ipv4.ip_forward=1 || return 1
  # Radios: wlanK in br-lan, the guest interface wlanK-1 beside it. This kernel has no dummy
  # links, so each is a veth whose peer (same name, no address) waits in the client namespace.
  : > "$T/wifi-ifaces"
  for (( i = 0; i < WIFI; i++ )); do
    for a in "wlan$i" "wlan$i-1"; do
      ip -n "$GW_NS" link add "$a" type veth peer name "$a" netns "$CLIENT_NS" || return 1
      ip -n "$GW_NS" link set "$a" up && ip -n "$CLIENT_NS" link set "$a" up || return 1
    done
    ip -n "$GW_NS" link set "wlan$i" master br-lan || return 1
    printf 'wlan%d\nwlan%d-1\n' "$i" "$i" >> "$T/wifi-ifaces"
  done
  return 0
}

write_env() {
  cat > "$T/env" <<EOF
export SANDBOX_ID=$ID
export SANDBOX_GW_NS=$GW_NS
export SANDBOX_CLIENT_NS=$CLIENT_NS
export SANDBOX_WAN_NS=$WAN_NS
export SANDBOX_ROOT=$T/root
export SANDBOX_CALLS=$T/calls.log
export SANDBOX_SYSLOG=$T/syslog.log
export SANDBOX_DIR=$T
export SANDBOX_TLS_CERT=$T/tls-cert.pem
export PATH=$SB_DIR/bin:\$PATH
EOF
}

setup() { # OWNER_PID
  validate_options
  reap_stale
  ID=$(new_id) || exit 2
  ns_names "$ID"
  echo "$1" > "$T/owner"
  make_root && make_network && write_env || { teardown_id "$ID"; die "set-up of $ID failed"; }
}

# ---------------------------------------------------------------- inside the namespaces
# Runs as `ip netns exec GW unshare -m --propagation private sandbox.sh __inner T MODE [CMD...]`:
# builds the sandbox's root, pivots into it, starts the syslog listener, then runs CMD (run) or
# holds the namespace open (hold).
inner() {
  T=$1 MODE=$2; shift 2
  local m=$T/mnt r=$T/root mp
  set -e
  mount -t overlay overlay -o "lowerdir=/,upperdir=$r,workdir=$T/ovl-work" "$m"
  # Every other file system of the host as it is, except /dev, /tmp and the sandboxes.
  local bound=()
  while read -r mp; do
    case $mp in /|/dev|/dev/*|/tmp|/tmp/*|"$SB_BASE"/"$SB_PREFIX".*) continue ;; esac
    local skip=0 b
    for b in "${bound[@]}"; do case $mp in "$b"/*) skip=1 ;; esac; done
    [ $skip = 1 ] && continue
    [ -d "$m$mp" ] || continue
    mount --rbind "$mp" "$m$mp"
    bound+=("$mp")
  done < <(findmnt -rn -o TARGET | sed 's/\\x20/ /g' | sort -u)
  # /tmp: the host's /tmp shows through (build trees live there), every write stays here.
  mkdir -p "$T/tmp-up" "$T/tmp-work"
  mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$T/tmp-up,workdir=$T/tmp-work" "$m/tmp"
  mount --bind "$T" "$m$T"
  # A private /dev with the usual nodes; /dev/log is the sandbox's own.
  mount -t tmpfs -o mode=0755,nosuid dev "$m/dev"
  local n
  for n in null zero full random urandom tty ptmx net/tun; do
    [ -e "/dev/$n" ] || continue
    mkdir -p "$(dirname "$m/dev/$n")"; touch "$m/dev/$n"; mount --bind "/dev/$n" "$m/dev/$n"
  done
  mkdir -p "$m/dev/pts" "$m/dev/shm"
  mount --rbind /dev/pts "$m/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$m/dev/shm"
  ln -s /proc/self/fd "$m/dev/fd"; ln -s /proc/self/fd/0 "$m/dev/stdin"
  ln -s /proc/self/fd/1 "$m/dev/stdout"; ln -s /proc/self/fd/2 "$m/dev/stderr"
  # The firmware root's own folders (direct views, so both sides see one file).
  for n in etc/config etc/init.d etc/board.d www; do mount --bind "$r/$n" "$m/$n"; done
  mount --bind "$T/meminfo" "$m/proc/meminfo"
  [ -f "$T/cpuinfo" ] && mount --bind "$T/cpuinfo" "$m/proc/cpuinfo"
  cd "$m"
  mkdir -p .oldroot
  pivot_root . .oldroot
  umount -l /.oldroot
  rmdir /.oldroot
  set +e
  # shellcheck disable=SC1091
  . "$T/env"
  /usr/bin/python3 "$SB_DIR/syslogd.py" /dev/log "$SANDBOX_SYSLOG" &
  local logd=$! i
  for i in $(seq 1 100); do [ -S /dev/log ] && break; sleep 0.02; done
  [ -S /dev/log ] || { echo "sandbox: syslog listener did not start" >&2; exit 2; }
  cd "${SANDBOX_CWD:-/}" 2>/dev/null || cd /
  unset SANDBOX_CWD
  if [ "$MODE" = hold ]; then
    : > "$T/ready"
    exec sleep infinity
  fi
  "$@"
  local rc=$?
  kill "$logd" 2>/dev/null
  wait "$logd" 2>/dev/null
  return $rc
}

start_inner() { # MODE [CMD...]
  SANDBOX_CWD=$PWD ip netns exec "$GW_NS" unshare -m --propagation private \
    /bin/bash "$SB_DIR/sandbox.sh" __inner "$T" "$@"
}

# ---------------------------------------------------------------- subcommands
cmd_run() {
  parse_options "$@"
  [ ${#REST[@]} -gt 0 ] || die "run: no command after --"
  setup $$
  trap 'teardown_id "$ID"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # In the background, so that a signal to this script is acted on at once.
  exec 3<&0
  start_inner run "${REST[@]}" 0<&3 3<&- &
  wait $!
  exit $?
}

cmd_up() {
  parse_options "$@"
  [ ${#REST[@]} -eq 0 ] || die "up takes no command"
  setup $$
  setsid -f /bin/bash -c 'echo $$ > "$1/owner.new"; exec "${@:2}"' _ "$T" \
    env SANDBOX_CWD=/ ip netns exec "$GW_NS" unshare -m --propagation private \
    /bin/bash "$SB_DIR/sandbox.sh" __inner "$T" hold </dev/null >"$T/up.log" 2>&1
  local i
  for i in $(seq 1 250); do [ -e "$T/ready" ] && break; sleep 0.02; done
  if [ ! -e "$T/ready" ]; then
    cat "$T/up.log" >&2
    teardown_id "$ID"
    die "up: the sandbox did not come up"
  fi
  mv "$T/owner.new" "$T/owner"
  echo "$ID"
}

cmd_exec() {
  [ $# -ge 1 ] || usage
  local id=$1; shift
  check_name "$id"
  ns_names "$id"
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || die "exec: no command after --"
  [ -f "$T/owner" ] && [ -e "$T/ready" ] || die "no running sandbox '$id'"
  local holder
  holder=$(cat "$T/owner")
  kill -0 "$holder" 2>/dev/null || die "sandbox '$id' has lost its holder; take it down"
  exec nsenter -t "$holder" -m -n -- /bin/bash -c \
    '. "$1/env"; cd "$2" 2>/dev/null || cd /; shift 2; exec "$@"' _ "$T" "$PWD" "$@"
}

cmd_down() {
  [ $# -eq 1 ] || usage
  check_name "$1"
  teardown_id "$1"
}

[ "$(id -u)" = 0 ] || die "needs root (network and mount namespaces)"
case ${1:-} in
  run) shift; cmd_run "$@" ;;
  up) shift; cmd_up "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  down) shift; cmd_down "$@" ;;
  __inner) shift; inner "$@"; exit $? ;;
  *) usage ;;
esac
