#include "cluster/device_facts.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "uplink/queries.h"

namespace {

constexpr const char* kWanIpCommand =
    "ip -4 addr show | grep 'inet' | awk '{print $2}' | grep -E -o "
    "'([0-9]{1,3}[\\.]){3}[0-9]{1,3}'";
constexpr const char* kWanPrefixCommand =
    "ip -4 addr show | grep 'inet' | grep -v '127.0.0.1\\|10.200.0.1' | awk '{print $2}' | "
    "cut -d '/' -f 2";
constexpr const char* kNoMac = "00:00:00:00:00:00";
constexpr const char* kDhcpDnsOptionPath = "dhcp.lan.dhcp_option";

std::mutex g_identity_mutex;
vctrl_identity g_identity;  // guarded by g_identity_mutex

std::string fetch_command(std::string_view url) {
  return strfmt("wget -q -T %d -O - ", kFetchTimeoutS) + shell_quote(url);
}

std::uint32_t prefix_mask(int prefix) {
  return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

}  // namespace

int count_words(std::string_view text) {
  int words = 0;
  bool in_word = false;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

int get_cpu_count() {
  auto header = command_first_line("cat /proc/interrupts", kScanLineMaxChars);
  if (!header) return 1;
  int cpus = count_words(*header);
  return cpus > 0 ? cpus : 1;
}

void get_mem_usage(int& total, int& used, int& free_kib) {
  auto lines = command_lines("free");
  if (!lines) return;
  for (const std::string& line : *lines) {
    if (line.find("Mem:") == std::string::npos) continue;
    int t = 0, u = 0, f = 0;
    if (std::sscanf(line.c_str(), "%*s %d %d %d", &t, &u, &f) == 3) {
      total = t;
      used = u;
      free_kib = f;
    }
  }
}

void get_load_average(float& l1, float& l5, float& l15) {
  auto line = command_first_line("cat /proc/loadavg", kScanLineMaxChars);
  if (!line) return;
  float a = 0, b = 0, c = 0;
  if (std::sscanf(line->c_str(), "%f %f %f", &a, &b, &c) == 3) {
    l1 = a;
    l5 = b;
    l15 = c;
  }
}

double vctrl_mem_total_mb() { return get_mem_total_mb(); }

std::string resolve_host_ipv4(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string host(name);
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return kNoAddress;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

std::optional<std::string> get_public_ip(std::string_view url) {
  auto line = command_first_line(fetch_command(url), kFactLineMaxChars);
  if (!line || line->empty()) return std::nullopt;
  // Only an address is an answer: an error page or a proxy's banner is not.
  if (!is_valid_ipv4(*line)) return std::nullopt;
  return line;
}

std::optional<std::string> fetch_utc_time(std::string_view host) {
  std::string url = strfmt("http://%.*s:%d%s", static_cast<int>(host.size()), host.data(),
                           kUtcTimePort, kUtcTimePath);
  auto line = command_first_line(fetch_command(url), kFactLineMaxChars);
  if (!line) {
    log_msg(kLogError, kTagController, 0, 0, "Can't open UTC TIME link");
    return std::nullopt;
  }
  if (line->empty()) {
    log_msg(kLogError, kTagController, 0, 0, "Can't read UTC TIME buffer");
    return std::nullopt;
  }
  return line;
}

bool set_time_from_controller(std::string_view host) {
  auto t = fetch_utc_time(host);
  if (!t) {
    log_msg(kLogError, kTagController, 0, 0, "Can't read UTC TIME str");
    return false;
  }
  // The received text is one quoted argument: the shell never reads it as syntax.
  auto output = current_runner().read_output("date -s " + shell_quote(*t) + " 2>&1");
  if (!output) {
    log_msg(kLogError, kTagController, 0, 0, "Can't read UTC TIME buffer 3");
    return false;
  }
  std::string line = output->substr(0, output->find('\n'));
  if (line.size() > kDateLineMaxChars) line.resize(kDateLineMaxChars);
  if (line.empty()) {
    log_msg(kLogError, kTagController, 0, 0, "Can't read UTC TIME buffer 2");
    return false;
  }
  if (line.find("date:") != std::string::npos) {
    log_msg(kLogError, kTagController, 0, 0, "Set Date Fail: %s", line.c_str());
    return false;
  }
  log_msg(kLogInfo, kTagController, 0, 0, "UTC TIME: %s", line.c_str());
  return true;
}

std::optional<std::string> get_wan_ip() {
  auto lines = command_lines(kWanIpCommand);
  if (!lines) return std::nullopt;
  for (std::string line : *lines) {
    if (line.size() > kFactLineMaxChars) line.resize(kFactLineMaxChars);
    if (line.empty() || line == kLoopbackAddress || line == kLanGatewayAddress) continue;
    return line;
  }
  return std::nullopt;
}

std::optional<std::string> get_wan_prefix_len() {
  auto line = command_first_line(kWanPrefixCommand, kFactLineMaxChars);
  if (!line || line->empty()) return std::nullopt;
  return line;
}

std::optional<int> parse_prefix_len(std::string_view prefix_text) {
  if (prefix_text.empty() || prefix_text.size() > 2 || !is_all_digits(prefix_text))
    return std::nullopt;
  int prefix = std::stoi(std::string(prefix_text));
  if (prefix > 32) return std::nullopt;
  return prefix;
}

bool same_subnet(std::string_view address, std::string_view network, std::string_view prefix_text) {
  auto prefix = parse_prefix_len(prefix_text);
  auto a = parse_ipv4(address);
  auto n = parse_ipv4(network);
  if (!prefix || !a || !n) return false;
  return ((*a ^ *n) & prefix_mask(*prefix)) == 0;
}

std::optional<std::string> subnet_network(std::string_view address, std::string_view prefix_text) {
  auto prefix = parse_prefix_len(prefix_text);
  auto a = parse_ipv4(address);
  if (!prefix || !a) return std::nullopt;
  return ipv4_to_text(*a & prefix_mask(*prefix));
}

int dotted_number_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    std::size_t ei = a.find('.', i), ej = b.find('.', j);
    if (ei == std::string_view::npos) ei = a.size();
    if (ej == std::string_view::npos) ej = b.size();
    std::string_view pa = i < a.size() ? a.substr(i, ei - i) : std::string_view();
    std::string_view pb = j < b.size() ? b.substr(j, ej - j) : std::string_view();
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
    i = ei + 1;
    j = ej + 1;
  }
  return 0;
}

void sort_ipv4_list(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return dotted_number_compare(a, b) < 0;
  });
}

std::optional<std::vector<std::string>> list_arp_neighbours(std::string_view prefix_text,
                                                            std::string_view wan_address,
                                                            const char* arp_path) {
  std::ifstream arp(arp_path);
  if (!arp) return std::nullopt;
  // The subnet is the WAN address under its mask, whatever its length.
  auto network = subnet_network(wan_address, prefix_text);
  std::vector<std::string> kept;
  std::string line;
  std::getline(arp, line);  // header
  while (std::getline(arp, line)) {
    char address[16] = {};
    char hardware[18] = {};
    if (std::sscanf(line.c_str(), " %15[0-9.] %*s %*s %17[A-Fa-f0-9:]", address, hardware) != 2)
      break;
    if (std::string_view(hardware) == kNoMac) continue;
    if (network && same_subnet(address, *network, prefix_text)) kept.emplace_back(address);
  }
  sort_ipv4_list(kept);
  return kept;
}

std::optional<std::vector<std::string>> scan_arp_neighbours(const char* arp_path) {
  auto wan = get_wan_ip();
  if (!wan) return std::nullopt;
  std::string prefix = get_wan_prefix_len().value_or("");
  std::lock_guard lock(arp_mutex);
  return list_arp_neighbours(prefix, *wan, arp_path);
}

std::vector<std::string> scan_subnet_fping(std::string_view prefix_text,
                                           std::string_view wan_address) {
  auto network = subnet_network(wan_address, prefix_text);
  if (!network) return {};  // nothing to scan: the address or the prefix is not one
  std::string command =
      strfmt("fping -g -4 %s/%d", network->c_str(), *parse_prefix_len(prefix_text));
  std::printf("%s\n", command.c_str());
  auto lines = command_lines(command);
  if (!lines) return {kStatusUnavailable};
  std::vector<std::string> alive;
  for (std::string line : *lines) {
    if (line.size() > kScanLineMaxChars) line.resize(kScanLineMaxChars);
    if (line.find("is alive") == std::string::npos) continue;
    auto words = split_tokens(line, " \t");
    alive.emplace_back(words.empty() ? std::string(kStatusUnavailable) : std::string(words[0]));
  }
  sort_ipv4_list(alive);
  return alive;
}

vctrl_identity current_identity() {
  std::lock_guard lock(g_identity_mutex);
  return g_identity;
}

std::optional<std::vector<std::string>> refresh_identity(bool with_scan, int mac_attempts) {
  std::string bridge = get_lan_bridge();
  std::string mac = get_interface_mac(bridge, mac_attempts);
  std::string model = get_board_model();
  {
    std::lock_guard lock(g_identity_mutex);
    g_identity.bridge = bridge;
    g_identity.own_mac = mac;
    g_identity.model = model;
  }
  if (!with_scan) return std::nullopt;
  auto wan = get_wan_ip();
  if (!wan) return std::nullopt;
  return scan_subnet_fping(get_wan_prefix_len().value_or(""), *wan);
}

std::string vctrl_get_lan_dns_option() {
  auto option = uci_get(kDhcpDnsOptionPath);
  if (!option) return kStatusUnavailable;
  if (option->empty()) return kLanGatewayAddress;
  if (option->size() < 4) return kStatusUnavailable;
  if ((*option)[1] == ',') return option->substr(2);
  return *option;
}

void refresh_lan_dns_option() {
  std::string dns = vctrl_get_lan_dns_option();
  std::lock_guard lock(g_identity_mutex);
  g_identity.dns_text = dns;
}
