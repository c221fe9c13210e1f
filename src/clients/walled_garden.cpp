/*
 * Lays and removes the iptables rules that accept traffic to and from listed addresses, and keeps
 * a list of whitelisted MACs in memory. Hosts become IPv4 addresses, each address becomes three
 * rules, and the current firewall listing decides which deletions join the insertions in one
 * batch. Device list files go another way: their addresses are passed to client_allow and their
 * MACs to the in-memory list.
 */
#include "clients/walled_garden.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <fstream>
#include <map>

#include "clients/admission.h"
#include "clients/rules_internal.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"

using namespace clients_detail;

// Guards g_mac_whitelist. The mac_whitelist functions below do not lock it themselves, so the
// caller holds it around them and for as long as it uses an entry pointer they returned.
std::mutex mac_whitelist_mutex;

namespace {

host_resolver g_resolver = resolve_ipv4;
// A list, so that pointers to entries stay valid while other entries come and go.
std::list<mac_whitelist_entry> g_mac_whitelist;

const char* const kCtstates = "-m conntrack --ctstate NEW,ESTABLISHED,RELATED,INVALID";

// The three rules of one entry: text to delete, text to insert, how iptables-save shows it.
struct wg_rule {
  std::string table;
  std::string del;
  std::string ins;
  // Looked up in the listing as text, so it follows the listing's spelling, not the command's:
  // "/32" after the address and the states in another order. If it did not match, a rule already
  // present would not be counted and its deletion would be left out.
  std::string saved;
};
std::vector<wg_rule> entry_rules(const std::string& a) {
  return {
      {"nat", strfmt("-t nat -D PRE_WHITELIST %s -d %s -j ACCEPT", kCtstates, a.c_str()),
       strfmt("-t nat -I PRE_WHITELIST  %s -d %s -j ACCEPT", kCtstates, a.c_str()),
       "-A PRE_WHITELIST -d " + a +
           "/32 -m conntrack --ctstate INVALID,NEW,RELATED,ESTABLISHED -j ACCEPT"},
      {"filter", "-D FORW_WHITELIST -s " + a + " -j ACCEPT",
       "-I FORW_WHITELIST -s " + a + " -j ACCEPT", "-A FORW_WHITELIST -s " + a + "/32 -j ACCEPT"},
      {"filter", "-D FORW_WHITELIST -d " + a + " -j ACCEPT",
       "-I FORW_WHITELIST -d " + a + " -j ACCEPT", "-A FORW_WHITELIST -d " + a + "/32 -j ACCEPT"}};
}

// A literal address needs no lookup. Answers of the resolver that are not IPv4 addresses are
// dropped, so an unknown name gives an empty result and no rules.
std::vector<std::string> host_addresses(std::string_view host) {
  if (auto a = canonical_ipv4(host)) return {*a};
  std::vector<std::string> out;
  for (const auto& r : g_resolver(host))
    if (auto a = canonical_ipv4(r)) out.push_back(*a);
  return out;
}

bool name_or_pattern(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          c == '*'))
      return false;
  return !s.empty();
}

// Entry lines of a list file: blanks removed, empty and '#' lines skipped. Empty when missing.
std::vector<std::string> list_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    strip_whitespace(line);
    // Tested after stripping, so a line of blanks counts as empty and an indented '#' still starts
    // a comment.
    if (line.empty() || line[0] == '#') continue;
    if (line.size() > kListLineMaxChars) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "%s: line of %zu characters skipped: '%s'",
              path.c_str(), line.size(), for_log(line).c_str());
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff". Adding and removing both use this form, because
// mac_whitelist_find compares the text exactly.
std::string whitelist_mac_form(std::string mac) {
  str_lower(mac);
  replace_char(mac, '-', ':');
  return mac;
}

}  // namespace

namespace clients_detail {

void walled_garden_apply(int mode, const std::vector<std::string>& hosts) {
  if (mode != kWalledGardenAdd && mode != kWalledGardenRemove) return;
  // Names are resolved before the listing is read, so a slow lookup does not let the listing grow
  // old.
  std::vector<std::string> addresses;
  for (const auto& h : hosts)
    for (auto& a : host_addresses(h)) addresses.push_back(std::move(a));
  if (addresses.empty()) return;

  auto listing = read_iptables_listing();
  if (!listing) {  // no listing: the plain deletes, which fail where the rule is absent
    for (const auto& a : addresses)
      for (const auto& r : entry_rules(a)) iptables_command(r.del);
    if (mode == kWalledGardenAdd)
      for (const auto& a : addresses)
        for (const auto& r : entry_rules(a)) iptables_command(r.ins);
    return;
  }
  // Copies present, kept up to date as the batch grows, so only deletions that find their rule
  // enter it (one failing line would make iptables-restore refuse the whole table).
  std::map<std::pair<std::string, std::string>, int> present;
  rule_batch batch;
  for (const auto& a : addresses) {
    auto rules = entry_rules(a);
    for (const auto& r : rules) {
      auto key = std::make_pair(r.table, r.saved);
      auto [it, fresh] = present.try_emplace(key, 0);
      // The listing is asked once for each rule; after that the batch's own changes are counted.
      // With one copy present and an address given twice, adding goes 1, 0, 1, 0, 1 and ends with
      // one copy; removing deletes once and skips the second time.
      if (fresh) it->second = listing->count(r.table, r.saved);
      if (it->second > 0) {
        batch.iptables(r.del);
        --it->second;
      }
    }
    if (mode == kWalledGardenAdd)
      for (const auto& r : rules) {
        batch.iptables(r.ins);
        ++present[{r.table, r.saved}];
      }
  }
  batch.commit();
}

}  // namespace clients_detail

// Returns 1 in every case, also when the host has no address and nothing was changed.
int walled_garden_entry(int mode, std::string_view host) {
  walled_garden_apply(mode, {std::string(host)});
  return 1;
}

// Only literal addresses get rules here. Names and patterns pass without a log line and are not
// resolved.
void walled_garden_file_apply(int mode, const std::string& path) {
  std::vector<std::string> addresses;
  for (const auto& line : list_lines(path)) {
    if (is_valid_ipv4(line))
      addresses.push_back(line);
    else if (!name_or_pattern(line))
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "%s: line '%s' is no address, name or pattern, skipped", path.c_str(),
              for_log(line).c_str());
  }
  walled_garden_apply(mode, addresses);
}

void device_whitelist_apply(int mode, const std::string& path) {
  for (const auto& line : list_lines(path)) {
    bool address = is_valid_ipv4(line);
    bool mac = is_valid_mac(line);
    if (!address && !mac) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "%s: line '%s' is no address or MAC, skipped",
              path.c_str(), for_log(line).c_str());
      continue;
    }
    if (mode == kWalledGardenAdd) {
      if (address) client_allow(line, kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
      if (mac) {
        std::string m = whitelist_mac_form(line);
        {
          std::lock_guard lock(mac_whitelist_mutex);
          mac_whitelist_add(m, "");
        }
        log_msg(kLogInfo, kTagInfo, 0, 0, "ADDED MAC '%s' IN WHITELIST", m.c_str());
      }
    } else if (mode == kWalledGardenRemove && mac) {
      std::lock_guard lock(mac_whitelist_mutex);
      // Found and removed under one lock, so the entry cannot go away in between; a MAC not in the
      // list gives null, which the removal accepts.
      mac_whitelist_remove(mac_whitelist_find(whitelist_mac_form(line)));
    }
  }
}

std::vector<std::string> resolve_ipv4(std::string_view name) {
  std::vector<std::string> out;
  hostent he{}, *result = nullptr;
  std::vector<char> buf(8192);
  int err = 0;
  std::string n(name);
  // ERANGE means the buffer was too small. It doubles from 8192 bytes, at most seven times, up to
  // 1 MiB; if that is still too small, result is null and the list stays empty. The addresses read
  // below lie in buf.
  while (gethostbyname2_r(n.c_str(), AF_INET, &he, buf.data(), buf.size(), &result, &err) ==
             ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!result) return out;
  for (char** p = result->h_addr_list; *p; ++p) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, *p, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

// Null brings back the system resolver, so host_addresses can call g_resolver without a check.
void set_host_resolver(host_resolver resolver) { g_resolver = resolver ? resolver : resolve_ipv4; }

// Does not look for an equal entry: a MAC added twice is held and counted twice, and one removal
// takes off one of them.
mac_whitelist_entry* mac_whitelist_add(std::string_view mac, std::string_view address) {
  return &g_mac_whitelist.emplace_back(mac_whitelist_entry{std::string(mac), std::string(address)});
}

mac_whitelist_entry* mac_whitelist_find(std::string_view mac) {
  for (auto& e : g_mac_whitelist)
    if (e.mac == mac) return &e;
  return nullptr;
}

// Goes by the entry's own address, not by its MAC, so an equal entry elsewhere in the list stays.
void mac_whitelist_remove(mac_whitelist_entry* node) {
  if (!node) return;
  for (auto it = g_mac_whitelist.begin(); it != g_mac_whitelist.end(); ++it)
    if (&*it == node) {
      g_mac_whitelist.erase(it);
      return;
    }
}

std::size_t mac_whitelist_count() { return g_mac_whitelist.size(); }
