#!/bin/bash
# The product defaults applied to stock-like platform configurations through the file-backed uci:
# `sandbox.sh run -- product_defaults_test.sh FIRMWARE_DIR`. Compares every section the product
# sets, value by value, and runs the board correction for a table of boards.
set -u
FW=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../sandbox/checks.sh"
[ -n "${SANDBOX_ID:-}" ] || { echo "run me through sandbox.sh run"; exit 1; }

fresh_confdir() {
  local d
  d=$(mktemp -d)
  cp "$HERE"/stock/* "$d/"
  echo "$d"
}
# The sections of PACKAGE in CONFDIR whose line starts with PREFIX ("TYPE NAME").
sections_of() { "$HERE/uci_sections.py" "$1" "$2" | grep -- "^$3" ; }
expect_sections() { # WHAT CONFDIR PACKAGE PREFIX EXPECTED_LINES
  expect_eq "$1" "$5" "$(sections_of "$2" "$3" "$4")"
}

# 1. The first-boot defaults.
conf=$(fresh_confdir)
UCI_CONFIG_DIR=$conf sh "$FW/etc/uci-defaults/90-varnholt"
expect_eq "status of the defaults script" 0 $?
expect_eq "uncommitted changes" "" "$(UCI_CONFIG_DIR=$conf uci changes)"

expect_sections "network" "$conf" network "interface" \
"interface loopback device=lo proto=static ipaddr=127.0.0.1 netmask=255.0.0.0
interface lan device=br-lan proto=static ipaddr=10.200.0.1 netmask=255.255.192.0 ip6assign=60
interface iot device=lan4 proto=static ipaddr=10.200.64.1 netmask=255.255.192.0
interface wan device=wan proto=dhcp
interface wan6 device=wan proto=dhcpv6
interface guest0 proto=static ipaddr=192.168.55.1 netmask=255.255.255.0
interface guest1 proto=static ipaddr=192.168.56.1 netmask=255.255.255.0
interface guest2 proto=static ipaddr=192.168.57.1 netmask=255.255.255.0"

expect_sections "system" "$conf" system "system" \
"system - hostname=Zelkora timezone=UTC ttylogin=0 log_size=64 urandom_seed=0"

nasid=$(UCI_CONFIG_DIR=$conf uci get wireless.default_radio0.nasid)
[[ $nasid =~ ^0[0-9]{11}$ ]] && ok || fail "NAS id of radio 0: '$nasid'"
number=${nasid#0}
expect_sections "wireless" "$conf" wireless "" \
"wifi-device radio0 type=mac80211 channel=11 hwmode=11g path=platform/ahb/18100000.wmac htmode=HT20 disabled=0
wifi-iface default_radio0 device=radio0 network=lan mode=ap ssid=Guest WiFi encryption=none isolate=1 disabled=0 ieee80211r=1 ieee80211k=1 ieee80211v=1 nasid=0$number mobility_domain=b5tt ft_psk_generate_local=1
wifi-device radio1 type=mac80211 channel=36 hwmode=11a path=pci0000:00/0000:00:00.0 htmode=VHT80 disabled=0
wifi-iface default_radio1 device=radio1 network=lan mode=ap ssid=Guest WiFi encryption=none isolate=1 disabled=0 ieee80211r=1 ieee80211k=1 ieee80211v=1 nasid=1$number mobility_domain=b5tt ft_psk_generate_local=1
wifi-iface guest0 device=radio0 network=guest0 mode=ap ssid=Staff WiFi encryption=psk2 key=plumtreevine isolate=1 disabled=1
wifi-iface guest1 device=radio1 network=guest1 mode=ap ssid=Staff WiFi encryption=psk2 key=plumtreevine isolate=1 disabled=1"

expect_sections "dhcp pools" "$conf" dhcp "dhcp" \
"dhcp lan interface=lan start=180879361 limit=16382 leasetime=24h dhcpv4=server dhcpv6=server ra=server
dhcp wan interface=wan ignore=1
dhcp guest0 interface=guest0 start=100 limit=150 leasetime=24h
dhcp guest1 interface=guest1 start=100 limit=150 leasetime=24h
dhcp guest2 interface=guest2 start=100 limit=150 leasetime=24h"
expect_eq "portal answer" "/hotspot.varnholt.net/10.200.0.1" \
  "$(UCI_CONFIG_DIR=$conf uci get dhcp.@dnsmasq[0].server)"

expect_sections "firewall" "$conf" firewall "" \
"defaults - syn_flood=1 input=ACCEPT output=ACCEPT forward=REJECT
zone - name=lan network=lan input=ACCEPT output=ACCEPT forward=ACCEPT
zone - name=wan network=wan,wan6 input=REJECT output=ACCEPT forward=REJECT masq=1 mtu_fix=1
forwarding - src=lan dest=wan
rule - name=Allow-DHCP-Renew src=wan proto=udp dest_port=68 target=ACCEPT family=ipv4
rule - name=Allow-Ping src=wan proto=icmp icmp_type=echo-request family=ipv4 target=ACCEPT
rule - name=Allow VController src=wan proto=udp dest_port=4445 family=ipv4 target=ACCEPT
rule - name=Allow-SSH on WAN src=wan proto=tcp dest_port=22 family=ipv4 target=ACCEPT
zone - name=guest0 network=guest0 input=REJECT forward=REJECT output=ACCEPT
forwarding - src=guest0 dest=wan
rule - name=Allow DNS Queries src=guest0 proto=udp dest_port=53 target=ACCEPT
rule - name=Allow DHCP request src=guest0 proto=udp src_port=68 dest_port=67 target=ACCEPT
zone - name=guest1 network=guest1 input=REJECT forward=REJECT output=ACCEPT
forwarding - src=guest1 dest=wan
rule - name=Allow DNS Queries src=guest1 proto=udp dest_port=53 target=ACCEPT
rule - name=Allow DHCP request src=guest1 proto=udp src_port=68 dest_port=67 target=ACCEPT
zone - name=guest2 network=guest2 input=REJECT forward=REJECT output=ACCEPT
forwarding - src=guest2 dest=wan
rule - name=Allow DNS Queries src=guest2 proto=udp dest_port=53 target=ACCEPT
rule - name=Allow DHCP request src=guest2 proto=udp src_port=68 dest_port=67 target=ACCEPT
rule - name=Allow SSH src=lan proto=tcp dest_port=22 target=ACCEPT
rule - name=Allow DHCP src=lan proto=udp dest_port=67 target=ACCEPT
rule - name=BlockAll src=lan dest=wan target=DROP"

# A second run (a script the platform ran twice) adds nothing.
before=$(cat "$conf"/*)
UCI_CONFIG_DIR=$conf sh "$FW/etc/uci-defaults/90-varnholt" >/dev/null 2>&1
expect_eq "sections after a second run" \
  "$(grep -c '^config' <<< "$before")" "$(cat "$conf"/* | grep -c '^config')"
rm -rf "$conf"

# 2. The board correction: a listed single-port board, an unlisted one, no board file.
correct() { # BOARD_FILE_TEXT (or "none") -> confdir after the correction
  local d
  d=$(fresh_confdir)
  mkdir -p /tmp/sysinfo
  if [ "$1" = none ]; then rm -f /tmp/sysinfo/board_name; else echo "$1" > /tmp/sysinfo/board_name; fi
  UCI_CONFIG_DIR=$d sh "$FW/etc/board.d/04_net_correction" || echo "status $?" >&2
  echo "$d"
}
stock_network=$("$HERE/uci_sections.py" "$HERE/stock" network)
conf=$(correct tplink,eap225-v3)
expect_eq "network of a listed board" \
"interface loopback device=lo proto=static ipaddr=127.0.0.1 netmask=255.0.0.0
globals globals ula_prefix=fd5e:1a2b:3c4d::/48
interface iot device=lan4 proto=static ipaddr=192.168.2.1 netmask=255.255.255.0
interface wan6 device=wan proto=dhcpv6
interface lan type=bridge ifname=eth0 proto=static ipaddr=10.200.0.1 netmask=255.255.192.0 ip6assign=60 _orig_ifname=eth0
interface wan proto=dhcp _orig_ifname=eth0 _orig_bridge=false" \
  "$("$HERE/uci_sections.py" "$conf" network)"
expect_eq "uncommitted changes of a listed board" "" "$(UCI_CONFIG_DIR=$conf uci changes)"
rm -rf "$conf"
for board in tplink,archer-c7-v2 generic "" none; do
  conf=$(correct "$board")
  expect_eq "network of board '$board'" "$stock_network" "$("$HERE/uci_sections.py" "$conf" network)"
  rm -rf "$conf"
done
expect_eq "boards in the correction list" 88 \
  "$(sed -n '/^case/,/^esac/p' "$FW/etc/board.d/04_net_correction" | grep -c '^	[a-z0-9-]*,[a-z0-9.-]* |\\$\|^	[a-z0-9-]*,[a-z0-9.-]*)$')"

finish
