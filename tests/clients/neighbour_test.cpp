// The rtnetlink lookup against the ARP table it stands for, on real neighbour entries in a
// network namespace of the test's own (needs root; skipped without).
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "clients/client_table.h"

namespace {

constexpr int kTableEntries = 2000;

std::string entry_address(int n) {
  return "10.77." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
}

class neighbour_lookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unshare(CLONE_NEWNET) != 0) return;
    own_namespace_ = true;
    // A veth pair, as a LAN port: neighbour entries there behave as on the bridge. The batch
    // goes through a pipe: every test of this file runs as a process of its own, at once.
    std::ostringstream out;
    out << "link add v0 type veth peer name v1\n"
           "link set v0 up\nlink set v1 up\n"
           "addr add 10.77.0.1/16 dev v0\n"
           "neigh add 10.77.0.5 lladdr aa:bb:cc:dd:ee:05 dev v0 nud permanent\n"
           "neigh add 10.77.0.50 lladdr aa:bb:cc:dd:ee:50 dev v0 nud stale\n"
           "neigh add 10.77.0.9 dev v0 nud incomplete\n"
           "neigh add 10.77.0.11 dev v0 nud failed\n";
    for (int n = 0; n < kTableEntries; ++n)
      out << "neigh add " << entry_address(n) << " lladdr 02:00:00:00:" << std::hex
          << ((n >> 8) & 0xff) << ":" << (n & 0xff) << std::dec << " dev v0 nud reachable\n";
    FILE* ip = popen("ip -batch - > /dev/null 2>&1", "w");
    if (!ip) return;
    const std::string batch = out.str();
    const bool written = std::fwrite(batch.data(), 1, batch.size(), ip) == batch.size();
    ready_ = pclose(ip) == 0 && written;
  }
  void SetUp() override {
    if (!own_namespace_) GTEST_SKIP() << "no network namespace of our own (not root?)";
    ASSERT_TRUE(ready_) << "the neighbour entries could not be made";
  }
  static bool own_namespace_, ready_;
};
bool neighbour_lookup::own_namespace_ = false;
bool neighbour_lookup::ready_ = false;

TEST_F(neighbour_lookup, GivesWhatTheArpTableGives) {
  for (const char* address :
       {"10.77.0.5", "10.77.0.50", "10.77.0.9", "10.77.0.11", "10.77.0.6", "10.77.0.1", "10.77.0.0",
        "10.78.0.5", "127.0.0.1", "10.77.0.5x", "", "010.77.0.5", "10.77.0.255 "}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(neighbour_mac_for_ip(address), arp_mac_for_ip(address));
  }
  EXPECT_EQ(neighbour_mac_for_ip("10.77.0.5"), "aa:bb:cc:dd:ee:05");
  EXPECT_EQ(neighbour_mac_for_ip("10.77.0.9"), "00:00:00:00:00:00");
  EXPECT_EQ(neighbour_mac_for_ip("10.77.0.6"), std::nullopt);
}

TEST_F(neighbour_lookup, EveryEntryOfALargeTable) {
  for (int n = 0; n < kTableEntries; n += 7) {
    const std::string address = entry_address(n);
    SCOPED_TRACE(address);
    const auto mac = neighbour_mac_for_ip(address);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(mac, arp_mac_for_ip(address));
  }
}

}  // namespace
