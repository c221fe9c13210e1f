// Where the per-client rules live: each in the chain of its address block, reached through one
// jump per block from the chain its kind of rule belongs to, a second level of blocks below the
// first. A packet walks the jumps of two levels and one block's rules instead of every client's.
// Shared inside src/clients only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/counter_listing.h"
#include "core/runner.h"

namespace clients_detail {

struct iptables_listing;

// One kind of per-client rule: its table, the chain it belongs to (where the first level of
// jumps sits), the side of the packet its address is matched on, and how its chains' names begin.
struct block_tree {
  std::string_view table;
  std::string_view base_chain;
  bool by_source;
  std::string_view prefix;
};

inline constexpr block_tree kUploadMarkTree{"mangle", "PREROUTING", true, kUploadBlockPrefix};
inline constexpr block_tree kDownloadMarkTree{"mangle", "POSTROUTING", false, kDownloadBlockPrefix};
inline constexpr block_tree kNatFromTree{"nat", "PRE_HSDEV", true, "HS_PRE_"};
inline constexpr block_tree kNatToTree{"nat", "POST_HSDEV", false, "HS_POST_"};
inline constexpr block_tree kForwardFromTree{"filter", "FORW_HSDEV", true, "HS_FWS_"};
inline constexpr block_tree kForwardToTree{"filter", "FORW_HSDEV", false, "HS_FWD_"};
inline constexpr const block_tree* kBlockTrees[] = {&kUploadMarkTree,  &kDownloadMarkTree,
                                                    &kNatFromTree,     &kNatToTree,
                                                    &kForwardFromTree, &kForwardToTree};

// The prefix length of the blocks at each level, first level first: the largest LAN (a /18)
// has 16 first-level blocks, each of 32 blocks of 32 addresses.
inline constexpr int kBlockPrefixLengths[] = {22, 27};

// One chain of a tree: its name ("HS_UP_10.200.0.32_27"), the chain that jumps to it, and that
// jump as a rule without its chain ("-s 10.200.0.32/27 -j HS_UP_10.200.0.32_27").
struct block_chain {
  std::string name;
  std::string parent;
  std::string jump;
};
// The chains from the tree's base chain down to the one that holds the rules of `address`.
std::vector<block_chain> block_path(const block_tree& tree, std::uint32_t address);

// The chain the rule of `tree` for `address` goes into. Appends to `batch` the making of the
// chains on its path that are not there yet, each with its jump inserted at the top of the chain
// above; the caller appends the rule. Callers hold firewall_mutex.
std::string enter_block_into(rule_batch& batch, const block_tree& tree, std::uint32_t address);
// Records that the caller appended the deletion of `copies` rules of `tree` for `address`, and
// appends the removal of each chain on its path left without rules: its jump, then the chain.
// Callers hold firewall_mutex.
void leave_block_into(rule_batch& batch, const block_tree& tree, std::uint32_t address, int copies);
// Appends the removal of every block chain `listing` shows, with the jumps to them from the
// base chains: the hotspot firewall's teardown. Callers hold firewall_mutex.
void block_chains_teardown_into(rule_batch& batch, const iptables_listing& listing);
// Drops what is known of the block chains, for a caller that changed them past the batches
// above: the next use reads them from the firewall again.
void forget_block_chains();

}  // namespace clients_detail
