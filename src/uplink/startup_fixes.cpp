// Adjustments of the stored Wi-Fi and firewall settings that main makes at start-up.
#include <string>
#include <vector>

#include "core/runner.h"
#include "core/uci.h"
#include "uplink/queries.h"

void enable_fast_roaming(const std::vector<std::string>& ifaces) {
  auto suffix = random_digits11();
  if (!suffix) return;

  bool any_changed = false;
  for (std::size_t k = 0; k < ifaces.size(); ++k) {
    const int i = static_cast<int>(k);
    const std::string section = strfmt("wireless.default_radio%d.", i);
    int changed = 0;
    uci_set_if_changed(section + "mobility_domain", kMobilityDomain, changed);
    // A section that already has the domain keeps its NAS identifier and flags.
    if (!changed) continue;
    any_changed = true;
    int ignored = 0;
    uci_set_if_changed(section + "ft_psk_generate_local", "1", ignored);
    uci_set_if_changed(section + "nasid", strfmt("%d%s", i, suffix->c_str()), ignored);
    uci_set_if_changed(section + "ieee80211r", "1", ignored);
    uci_set_if_changed(section + "ieee80211k", "1", ignored);
    uci_set_if_changed(section + "ieee80211v", "1", ignored);
  }
  if (!any_changed) return;
  uci_commit("wireless");
  run_quiet("wifi");
}

void ensure_lan_block_rules() {
  auto last_rule = uci_get("firewall.@rule[-1].name");
  if (!last_rule || *last_rule == "BlockAll") return;

  static const std::vector<std::vector<const char*>> kRules = {
      {"uci set firewall.@rule[-1].src='lan'", "uci set firewall.@rule[-1].dest_port='22'",
       "uci set firewall.@rule[-1].proto='tcp'", "uci set firewall.@rule[-1].name='Allow SSH'",
       "uci set firewall.@rule[-1].target='ACCEPT'"},
      {"uci set firewall.@rule[-1].src='lan'", "uci set firewall.@rule[-1].dest_port='67'",
       "uci set firewall.@rule[-1].proto='udp'", "uci set firewall.@rule[-1].name='Allow DHCP'",
       "uci set firewall.@rule[-1].target='ACCEPT'"},
      {"uci set firewall.@rule[-1].src='lan'", "uci set firewall.@rule[-1].dest='wan'",
       "uci set firewall.@rule[-1].name='BlockAll'", "uci set firewall.@rule[-1].target='DROP'"},
  };
  for (const auto& options : kRules) {
    uci_add_rule("firewall");
    for (const char* option : options) run_quiet(option);
    uci_commit("firewall");
  }
}

void fix_radio0_htmode() {
  auto htmode = uci_get("wireless.radio0.htmode");
  if (!htmode || (*htmode != "VHT80" && !htmode->empty())) return;
  execute_command("uci set wireless.radio0.htmode=HT40+");
  execute_command("uci commit wireless");
  execute_command("wifi");
}
