// Unit tests answer for the system through their runners: removal reads its rule copies and
// filter handles through the listing commands, never from the kernel of the machine they run on.
// Each test's runner stands for a firewall of its own: what the address-block chains hold is
// read anew in each.
#include <gtest/gtest.h>

#include "clients/address_blocks.h"
#include "clients/rules_internal.h"

namespace {

struct listings_only : ::testing::Environment {
  void SetUp() override {
    clients_detail::set_rule_reads(clients_detail::rule_reads::listings_only);
  }
};

struct fresh_block_chains : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { clients_detail::forget_block_chains(); }
};

[[maybe_unused]] const auto* const kListingsOnly =
    ::testing::AddGlobalTestEnvironment(new listings_only);
[[maybe_unused]] const bool kFreshBlockChains = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new fresh_block_chains);
  return true;
}();

}  // namespace
