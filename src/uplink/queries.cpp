// Read-only queries of the platform's bridge, Wi-Fi, firewall, DNS and memory state.
#include "uplink/queries.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "core/runner.h"
#include "core/uci.h"

namespace {

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string get_lan_bridge() {
  // Continuation lines of a bridge's port list start with a tab; the first line left is the
  // header, the second the first bridge.
  auto name = command_first_line(
      "brctl show |  grep -v '^\t' | awk '{print $1}' | awk '{if(NR>1)print}'", kLanBridgeMaxChars);
  if (!name || name->empty()) return kDefaultLanBridge;
  return *name;
}

std::vector<std::string> list_wireless_ifaces() {
  auto lines = command_lines("iwinfo | grep -v '^ ' | awk '{print $1}' |  grep -v '^$'");
  if (!lines) return {kDefaultWifiIface};
  std::vector<std::string> ifaces;
  for (auto& name : *lines) {
    // Virtual interfaces (the guest network's "wlan0-1" and the like) are not radios.
    if (name.empty() || name.find('-') != std::string::npos) continue;
    ifaces.push_back(std::move(name));
  }
  return ifaces;
}

std::string get_radio_channel(int n) {
  auto channel =
      command_first_line(strfmt("uci -q get wireless.radio%d.channel", n), kRadioChannelMaxChars);
  if (!channel || channel->empty()) return kNoRadioChannel;
  return *channel;
}

std::optional<std::string> random_digits11() {
  auto digits = command_first_line("echo `head /dev/urandom | tr -dc \"0123456789\" | head -c11`",
                                   kNasSuffixDigits);
  if (!digits || digits->empty()) return std::nullopt;
  return digits;
}

bool logoff_rule_present() {
  auto lines = command_lines("iptables -t nat -L PRE_LOGOFF -nv");
  return lines && any_line_contains(*lines, "1.0.0.0");
}

bool chain_exists(const std::string& command) {
  auto lines = command_lines(command);
  return !lines || !any_line_contains(*lines, "No chain/target/match");
}

bool command_output_contains(std::string_view text, const std::string& command) {
  auto lines = command_lines(command);
  return lines && any_line_contains(*lines, text);
}

std::string get_dnsmasq_upstream() {
  return command_first_line("uci -q get dhcp.@dnsmasq[0].server | awk -F/ '{print $2}'",
                            kDnsmasqUpstreamMaxChars)
      .value_or("");
}

std::optional<std::string> uci_get_wan_ifname() {
  auto orig = uci_get("network.wan._orig_ifname");
  if (orig && !orig->empty()) return orig;
  auto ifname = uci_get("network.wan.ifname");
  if (!ifname) return std::nullopt;
  if (!ifname->empty()) return ifname;
  return uci_get("network.wan.device");
}

double get_mem_total_mb() {
  auto kib = command_first_line("cat /proc/meminfo | grep MemTotal: | awk '{print $2}'",
                                kMemTotalMaxChars);
  if (!kib || kib->empty()) return 0.0;
  // Like atof: the leading number counts, anything else reads as 0.
  double value = 0.0;
  std::from_chars(kib->data(), kib->data() + kib->size(), value);
  return value * 0.0009765625;
}

std::string get_board_model(const char* cpuinfo_path) {
  std::string model = kDefaultBoardModel;
  std::ifstream cpuinfo(cpuinfo_path);
  std::string line;
  std::array<char, kCpuinfoLineMaxChars + 1> found{};
  while (std::getline(cpuinfo, line)) {
    if (line.size() > kCpuinfoLineMaxChars) line.resize(kCpuinfoLineMaxChars);
    if (std::sscanf(line.c_str(), "machine : %511[^\n]", found.data()) == 1) model = found.data();
  }
  return model;
}
