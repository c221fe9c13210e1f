// Peer table, master election and the CPU benchmark.
#include "cluster/peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/globals.h"
#include "log_capture.h"

namespace {

peer_table table_of(const std::vector<std::pair<const char*, double>>& peers) {
  peer_table table;
  for (auto [ip, points] : peers) table.add(ip).points = points;
  return table;
}

std::vector<int> masters(peer_table& table) {
  std::vector<int> flags;
  for (const peer_record& peer : table.records()) flags.push_back(peer.is_master);
  return flags;
}

TEST(peers, ElectionTable) {
  struct {
    const char* name;
    std::vector<std::pair<const char*, double>> peers;
    std::vector<int> expected;
  } cases[] = {
      {"highest wins", {{"10.0.0.1", 100.0}, {"10.0.0.2", 300.0}, {"10.0.0.3", 200.0}}, {0, 1, 0}},
      {"tie goes to the first", {{"10.0.0.1", 150.0}, {"10.0.0.2", 150.0}}, {1, 0}},
      {"none above zero", {{"10.0.0.1", 0.0}, {"10.0.0.2", -3.0}}, {0, 0}},
      {"empty table", {}, {}},
  };
  for (auto& c : cases) {
    peer_table table = table_of(c.peers);
    bool changed = table.elect_master();
    EXPECT_EQ(masters(table), c.expected) << c.name;
    bool any = std::find(c.expected.begin(), c.expected.end(), 1) != c.expected.end();
    EXPECT_EQ(changed, any) << c.name;
    EXPECT_FALSE(table.am_i_master()) << c.name;
  }
}

TEST(peers, ElectionLogsEachChangeOfRole) {
  log_capture logs;
  peer_table table = table_of({{"10.0.0.1", 300.0}, {"10.0.0.2", 100.0}});
  EXPECT_TRUE(table.elect_master());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].first, kLogInfo);
  EXPECT_EQ(logs.lines()[0].second,
            "Vcontroller.Info: 0: MASTER IS : 10.0.0.1 - POINTS 300.000000");

  logs.clear();
  EXPECT_FALSE(table.elect_master());  // same master again: no line, no change
  EXPECT_TRUE(logs.lines().empty());

  table.find_ip("10.0.0.2")->points = 400.0;
  EXPECT_TRUE(table.elect_master());
  EXPECT_TRUE(logs.has("SLAVE IS : 10.0.0.1 - POINTS 300.000000"));
  EXPECT_TRUE(logs.has("MASTER IS : 10.0.0.2 - POINTS 400.000000"));

  logs.clear();
  for (peer_record& peer : table.records()) peer.points = 0.0;
  EXPECT_FALSE(table.elect_master());
  EXPECT_TRUE(logs.has("SLAVE IS : 10.0.0.2 - POINTS 0.000000"));
  EXPECT_EQ(masters(table), (std::vector<int>{0, 0}));
}

TEST(peers, LookupsSelfAndReset) {
  peer_table table;
  EXPECT_EQ(table.head(), nullptr);
  peer_record& a = table.add("10.0.0.1");
  a.mac = "00-11-22-33-44-55";
  peer_record& b = table.add("10.0.0.2");
  table.add("10.0.0.1");  // a second record for the same address: callers check first
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.head(), &a);
  EXPECT_EQ(table.find_ip("10.0.0.1"), &a);
  EXPECT_EQ(table.find_mac("00-11-22-33-44-55"), &a);
  EXPECT_EQ(table.find_ip("10.0.0.9"), nullptr);
  EXPECT_EQ(table.find_mac("AA"), nullptr);

  b.is_self = 1;
  b.points = 50;
  table.elect_master();
  EXPECT_TRUE(table.am_i_master());

  b.model = "TP-Link EAP225 v3";
  b.uptime = "4000";
  b.public_ip = "203.0.113.7";
  b.active_sessions = 3;
  b.radio.ssid = "Guest";
  peer_status_reset(b);
  EXPECT_EQ(b.points, 0.0);
  EXPECT_EQ(b.is_master, 0);
  EXPECT_EQ(b.uptime, "0");
  EXPECT_EQ(b.public_ip, "");
  EXPECT_EQ(b.active_sessions, 0);
  EXPECT_EQ(b.is_self, 1);
  EXPECT_EQ(b.model, "TP-Link EAP225 v3");
  EXPECT_EQ(b.radio.ssid, "Guest");
  EXPECT_FALSE(table.am_i_master());

  EXPECT_EQ(fit_field("00-11-22-33-44-55-66", kPeerMacBytes), "00-11-22-33-44-55");
}

TEST(peers, TableOfThisGateway) {
  std::lock_guard lock(g_vctrl_mutex);
  EXPECT_EQ(peer_list_head(), nullptr);
  peer_record* self = peer_add("198.51.100.1");
  self->is_self = 1;
  self->points = 90.0;
  peer_add("198.51.100.7")->points = 80.0;
  EXPECT_EQ(peer_list_head(), self);
  EXPECT_EQ(peer_find_ip("198.51.100.7")->points, 80.0);
  EXPECT_EQ(am_i_master(), 0);
  EXPECT_EQ(elect_master(), 1);
  EXPECT_EQ(am_i_master(), 1);
  EXPECT_EQ(elect_master(), 0);
}

TEST(peers, Benchmark) {
  EXPECT_EQ(bench_worker_last_value(2), 10000001u);
  EXPECT_EQ(bench_worker_last_value(0), 20000001u);
  EXPECT_EQ(bench_points(300.0, 128.0), 203.0);
  // Two scores in a row are of the same size: each starts from an empty accumulator.
  double first = bench_score_a(2);
  double second = bench_score_a(2);
  EXPECT_GT(first, 0.0);
  EXPECT_LT(second, first * 3);
  EXPECT_GT(second, first / 3);
  EXPECT_GT(cpu_bench(0), 0.0);
}

}  // namespace
