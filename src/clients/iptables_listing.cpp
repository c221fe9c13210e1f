#include <cctype>

#include "clients/counter_listing.h"
#include "clients/rules_internal.h"
#include "core/strutil.h"

namespace clients_detail {

std::optional<std::string> canonical_ipv4(std::string_view text) {
  auto n = parse_ipv4(text);
  if (!n) return std::nullopt;
  return ipv4_to_text(*n);
}

bool is_ifname(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

int iptables_listing::count(std::string_view table, std::string_view saved) const {
  auto it = rules.find(table);
  if (it == rules.end()) return 0;
  int n = 0;
  for (const auto& r : it->second)
    if (r == saved) ++n;
  return n;
}

int iptables_listing::count(const client_rule& rule) const {
  std::string saved = strfmt("-A %s %s %s/32 -j ", rule.chain.c_str(), rule.by_source ? "-s" : "-d",
                             ipv4_to_text(rule.address).c_str());
  saved += rule.mark ? strfmt("MARK --set-xmark 0x%x/0xffffffff", *rule.mark) : "ACCEPT";
  return count(rule.table, saved);
}

std::optional<iptables_listing> read_iptables_listing() {
  auto text = current_runner().read_output("iptables-save");
  if (!text) return std::nullopt;
  iptables_listing listing;
  std::vector<std::string>* table = nullptr;
  std::vector<std::string>* chains = nullptr;
  for (auto line : split_tokens(*text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("*")) {
      table = &listing.rules[std::string(line.substr(1))];
      chains = &listing.chains[std::string(line.substr(1))];
    } else if (table && line.starts_with("-A ")) {
      table->emplace_back(line);
    } else if (chains && line.starts_with(":")) {
      chains->emplace_back(line.substr(1, line.find(' ') - 1));
    }
  }
  return listing;
}

std::optional<std::string> read_counter_text() {
  return current_runner().read_output(kCounterListingCommand);
}

}  // namespace clients_detail
