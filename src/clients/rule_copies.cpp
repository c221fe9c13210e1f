#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include "clients/address_blocks.h"
#include "clients/kernel_table.h"
#include "clients/rules_internal.h"
#include "core/log.h"

namespace clients_detail {

namespace {

// Asking the kernel for a table it does not hold would load and set one up; this listing does
// not.
constexpr const char* kLegacyTableNames = "/proc/thread-self/net/ip_tables_names";

}  // namespace

std::vector<std::string> legacy_table_names() {
  std::vector<std::string> out;
  std::ifstream in(kLegacyTableNames);
  for (std::string name; std::getline(in, name);) out.push_back(name);
  return out;
}

namespace {

// The copies counted in the kernel's tables, each table read once; nullopt, with `why`, when a
// table is not there or cannot be read, or has no chain a rule names (the rules went to
// nf_tables).
std::optional<std::vector<int>> kernel_copies(const std::vector<deletable_rule>& rules,
                                              std::string& why) {
  const std::vector<std::string> names = legacy_table_names();
  std::map<std::string, kernel_table, std::less<>> tables;
  std::vector<int> out;
  for (const auto& [rule, deletion, tree] : rules) {
    auto table = tables.find(rule.table);
    if (table == tables.end()) {
      if (std::find(names.begin(), names.end(), rule.table) == names.end()) {
        why = "no legacy " + rule.table + " table";
        return std::nullopt;
      }
      auto read = read_kernel_table(rule.table.c_str(), why);
      if (!read) return std::nullopt;
      table = tables.emplace(rule.table, std::move(*read)).first;
    }
    const auto& info = table->second.info();
    const auto entries = table->second.entries();
    auto copies = kernel_rule_copies(info, entries, rule);
    if (!copies && tree) {
      // A block chain is made with the block's first client: none, no copy, where the chain its
      // tree hangs off is there.
      client_rule base = rule;
      base.chain = tree->base_chain;
      if (kernel_rule_copies(info, entries, base)) copies = 0;
    }
    if (!copies) {
      why = "the legacy " + rule.table + " table holds no readable " +
            std::string(tree ? tree->base_chain : rule.chain) + " chain";
      return std::nullopt;
    }
    out.push_back(*copies);
  }
  return out;
}

}  // namespace

std::optional<std::vector<int>> rule_copies(const std::vector<deletable_rule>& rules) {
  static std::atomic<bool> fallback_logged{false};
  if (current_rule_reads() == rule_reads::kernel_first) {
    std::string why;
    if (auto copies = kernel_copies(rules, why)) return copies;
    if (!fallback_logged.exchange(true))
      log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
              "client removal: rule copies are counted with \"iptables-save\": %s", why.c_str());
  }
  auto listing = read_iptables_listing();
  if (!listing) return std::nullopt;
  std::vector<int> out;
  for (const auto& r : rules) out.push_back(listing->count(r.rule));
  return out;
}

}  // namespace clients_detail
