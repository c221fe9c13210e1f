// The gateway the benches inside tests/sandbox/sandbox.sh act on: the daemon's globals for the
// sandbox's interfaces, and the chains the start-up hooks in before the hotspot firewall.
#pragma once

#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"

inline void sandbox_gateway_globals() {
  set_log_sink([](int, const std::string&) {});
  static hs_config cfg = config_defaults();
  g_config = &cfg;
  g_lan_bridge = "br-lan";
  g_wifi_ifaces = {};
  g_wan_ifname = "eth1";
  g_total_mem_mb = 128;
}

// The start-up's chains; the mangle table is loaded too, so it is there before the first client.
inline void sandbox_gateway_start_up_chains() {
  execute_command(
      "iptables -t nat -N PRE_ADMIN; iptables -t nat -A PREROUTING -j PRE_ADMIN; "
      "iptables -t nat -N PRE_WHITELIST; iptables -t nat -I PREROUTING -j PRE_WHITELIST; "
      "iptables -N FORW_WHITELIST; iptables -I FORWARD -j FORW_WHITELIST; "
      "iptables -t mangle -S >/dev/null");
}
