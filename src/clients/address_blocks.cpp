/*
 * Keeps the per-client firewall rules in two levels of chains per address block, with a cached
 * count of the rules in each chain. Entering an address makes the chains missing on its path and
 * counts one rule; leaving subtracts rules and removes emptied chains. Both append commands to the
 * caller's batch but change the counts at once, so a refused batch has to drop them. They are then
 * read anew, from the kernel tables or from an iptables listing.
 */
#include "clients/address_blocks.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "clients/kernel_table.h"
#include "clients/rules_internal.h"
#include "core/strutil.h"

namespace clients_detail {

namespace {

// The kernel reading and the teardown walk just these tables, so the table of every tree in
// kBlockTrees has to be listed here.
constexpr std::string_view kBlockTables[] = {"mangle", "nat", "filter"};

// The rules each block chain holds, as the batches appended so far leave them; nullopt until
// read from the firewall, and again after a batch that did not go in whole. Batches are filled
// and committed under firewall_mutex; this one guards the map itself, which a refused commit
// drops wherever it runs.
using rules_by_chain = std::map<std::string, int, std::less<>>;
std::mutex g_block_rules_mutex;
std::optional<rules_by_chain> g_block_rules;

bool is_block_chain(std::string_view name) {
  return std::any_of(std::begin(kBlockTrees), std::end(kBlockTrees),
                     [&](const block_tree* t) { return name.starts_with(t->prefix); });
}

// The block chains of the kernel's legacy tables, where those hold the hotspot firewall.
std::optional<rules_by_chain> kernel_block_rules() {
  const std::vector<std::string> names = legacy_table_names();
  rules_by_chain out;
  for (std::string_view table : kBlockTables) {
    if (std::find(names.begin(), names.end(), table) == names.end()) return std::nullopt;
    std::string why;
    auto read = read_kernel_table(std::string(table).c_str(), why);
    if (!read) return std::nullopt;
    auto chains = kernel_user_chain_rules(read->entries());
    if (!chains) return std::nullopt;
    // For mangle and nat, being readable is enough; filter must also show the chain FORW_HSDEV, or
    // the whole reading is given up and block_rules turns to the listing.
    bool firewall_here = table != "filter";
    for (const auto& [name, rules] : *chains) {
      firewall_here |= name == kForwardFromTree.base_chain;
      if (is_block_chain(name)) out.emplace(name, rules);
    }
    if (!firewall_here) return std::nullopt;
  }
  return out;
}

// The chain of a saved rule ("-A CHAIN ...").
std::string_view chain_of(std::string_view saved) {
  saved.remove_prefix(3);
  return saved.substr(0, saved.find(' '));
}

rules_by_chain listed_block_rules() {
  rules_by_chain out;
  auto listing = read_iptables_listing();
  if (!listing) return out;
  for (const auto& [table, chains] : listing->chains)
    for (const auto& name : chains)
      if (is_block_chain(name)) out.emplace(name, 0);
  for (const auto& [table, rules] : listing->rules)
    for (const auto& rule : rules)
      if (auto it = out.find(chain_of(rule)); it != out.end()) ++it->second;
  return out;
}

// Callers hold g_block_rules_mutex.
rules_by_chain& block_rules() {
  if (!g_block_rules) {
    if (current_rule_reads() == rule_reads::kernel_first) g_block_rules = kernel_block_rules();
    if (!g_block_rules) g_block_rules = listed_block_rules();
  }
  return *g_block_rules;
}

std::string in_table(std::string_view table, std::string_view rest) {
  return strfmt("-t %.*s %.*s", int(table.size()), table.data(), int(rest.size()), rest.data());
}

}  // namespace

std::vector<block_chain> block_path(const block_tree& tree, std::uint32_t address) {
  std::vector<block_chain> path;
  std::string parent(tree.base_chain);
  for (int length : kBlockPrefixLengths) {
    const std::uint32_t network = address & ~(0xffffffffu >> length);
    const std::string block = ipv4_to_text(network);
    std::string name =
        strfmt("%.*s%s_%d", int(tree.prefix.size()), tree.prefix.data(), block.c_str(), length);
    std::string jump =
        strfmt("%s %s/%d -j %s", tree.by_source ? "-s" : "-d", block.c_str(), length, name.c_str());
    path.push_back({name, parent, std::move(jump)});
    parent = std::move(name);
  }
  return path;
}

std::string enter_block_into(rule_batch& batch, const block_tree& tree, std::uint32_t address) {
  std::lock_guard lock(g_block_rules_mutex);
  auto& rules = block_rules();
  batch.on_refusal(forget_block_chains);
  const auto path = block_path(tree, address);
  // Top down, since a jump can only go into a chain that exists. In an empty tree the first
  // address leaves both chains at 1: the upper holds a jump, the lower the caller's rule. Base
  // chains have no entry, so jumps in them are not counted.
  for (const block_chain& c : path) {
    if (rules.contains(c.name)) continue;
    batch.iptables(in_table(tree.table, "-N " + c.name));
    batch.iptables(in_table(tree.table, "-I " + c.parent + " " + c.jump));
    rules.emplace(c.name, 0);
    if (auto parent = rules.find(c.parent); parent != rules.end()) ++parent->second;
  }
  ++rules[path.back().name];
  return path.back().name;
}

void leave_block_into(rule_batch& batch, const block_tree& tree, std::uint32_t address,
                      int copies) {
  if (copies <= 0) return;
  std::lock_guard lock(g_block_rules_mutex);
  auto& rules = block_rules();
  batch.on_refusal(forget_block_chains);
  const auto path = block_path(tree, address);
  int gone = copies;
  // Bottom up: removing a chain takes one rule, its jump, from the chain above. With counts of 1
  // and 1 and one copy, both chains go; with 2 in the lower one, it drops to 1 and nothing is
  // removed.
  for (auto c = path.rbegin(); c != path.rend() && gone > 0; ++c) {
    auto it = rules.find(c->name);
    if (it == rules.end()) return;
    it->second -= gone;
    if (it->second > 0) return;
    batch.iptables(in_table(tree.table, "-D " + c->parent + " " + c->jump));
    batch.iptables(in_table(tree.table, "-X " + c->name));
    rules.erase(it);
    gone = 1;  // the jump to it, from the chain above
  }
}

void block_chains_teardown_into(rule_batch& batch, const iptables_listing& listing) {
  batch.on_refusal(forget_block_chains);
  for (std::string_view table : kBlockTables) {
    auto rules = listing.rules.find(table);
    auto chains = listing.chains.find(table);
    if (chains == listing.chains.end()) continue;
    std::vector<std::string_view> blocks;
    for (const auto& name : chains->second)
      if (is_block_chain(name)) blocks.push_back(name);
    if (blocks.empty()) continue;
    if (rules != listing.rules.end())
      for (std::string_view rule : rules->second) {
        // Picks the jumps that enter a block chain from outside; those between block chains vanish
        // with the flush below.
        const std::size_t target = rule.rfind(" -j ");
        if (is_block_chain(chain_of(rule)) || target == std::string_view::npos ||
            !is_block_chain(rule.substr(target + 4)))
          continue;
        batch.iptables(in_table(table, "-D " + std::string(rule.substr(3))));
      }
    // All chains are flushed before the first is deleted, because iptables refuses -X on a chain
    // that an upper one still jumps to.
    for (std::string_view name : blocks) batch.iptables(in_table(table, "-F " + std::string(name)));
    for (std::string_view name : blocks) batch.iptables(in_table(table, "-X " + std::string(name)));
  }
  std::lock_guard lock(g_block_rules_mutex);
  // An empty map, not nullopt: the removals are only queued, and a reading now would still show
  // the old chains.
  g_block_rules.emplace();
}

void forget_block_chains() {
  std::lock_guard lock(g_block_rules_mutex);
  g_block_rules.reset();
}

}  // namespace clients_detail
