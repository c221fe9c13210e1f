#include <algorithm>

#include "clients/counter_listing.h"
#include "clients/kernel_table.h"
#include "clients/rules_internal.h"
#include "core/log.h"

using namespace clients_detail;

namespace {

// A chain the hotspot firewall makes in the filter table: where the legacy table has it, the
// firewall's rules, the counting rules among them, went into the legacy tables.
constexpr const char* kFirewallChain = "FORW_HSDEV";

}  // namespace

std::optional<counter_listing> counter_reader::read_kernel(std::string& why) {
  if (!chains_seen_) {
    auto filter = read_kernel_table("filter", why);
    if (!filter) return std::nullopt;
    auto chains = kernel_user_chains(filter->entries());
    if (!chains) {
      why = "the kernel's filter table is malformed";
      return std::nullopt;
    }
    if (std::find(chains->begin(), chains->end(), kFirewallChain) == chains->end()) {
      why = std::string("the legacy filter table has no ") + kFirewallChain + " chain";
      return std::nullopt;
    }
    chains_seen_ = true;
  }
  auto mangle = read_kernel_table("mangle", why);
  if (!mangle) return std::nullopt;
  auto counters = kernel_counting_rules(mangle->info(), mangle->entries());
  if (!counters) why = "the kernel's mangle table is malformed";
  return counters;
}

std::optional<counter_listing> counter_reader::read() {
  if (road_ == counter_road::kernel_first) {
    std::string why;
    if (auto counters = read_kernel(why)) return counters;
    if (!fallback_logged_)
      log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
              "accounting: counters are read with \"%s\": %s", kCounterListingCommand,
              why.c_str());
    fallback_logged_ = true;
  }
  auto text = read_counter_text();
  if (!text) return std::nullopt;
  return parse_counter_listing(*text);
}
