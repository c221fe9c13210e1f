// Unit tests answer for the system through their runners: removal reads its rule copies and
// filter handles through the listing commands, never from the kernel of the machine they run on.
#include <gtest/gtest.h>

#include "clients/rules_internal.h"

namespace {

struct listings_only : ::testing::Environment {
  void SetUp() override {
    clients_detail::set_rule_reads(clients_detail::rule_reads::listings_only);
  }
};

[[maybe_unused]] const auto* const kListingsOnly =
    ::testing::AddGlobalTestEnvironment(new listings_only);

}  // namespace
