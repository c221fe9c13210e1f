#include "clients/client_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "clients/lan_sizing.h"
#include "core/globals.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "rule_lines.h"

namespace {

// A small table: three LAN addresses and one guest address.
struct small_table : ::testing::Test {
  void SetUp() override {
    client_table_reset();
    client_table_add("10.200.0.2", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("10.200.0.3", "0xb", "0x4269", "0xb", "0x4269");
    client_table_add("0.0.0.0", "0xc", "0x426a", "0xc", "0x426a");
    client_table_add("192.168.55.2", "0xd", "0x426b", "0xd", "0x426b");
  }
};

TEST_F(small_table, FindIpNeverMatchesTheNullAddress) {
  EXPECT_EQ(client_table_find_ip("0.0.0.0"), nullptr);
  ASSERT_NE(client_table_find_ip("10.200.0.3"), nullptr);
  EXPECT_EQ(client_table_find_ip("10.200.0.3")->class_tag, "0xb");
  EXPECT_EQ(client_table_find_ip("10.200.0.30"), nullptr);
}

TEST_F(small_table, ZeroMacFindsFirstFreeRecordWithAnAddress) {
  client_session_start("u", "10.200.0.2", "10.200.0.2", "AA-BB-CC-DD-EE-FF", "1024kbit", "512kbit",
                       0, 0, 0, 0, "", 0, 1);
  client_record* r = client_table_find_mac(kZeroMac);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->address, "10.200.0.3");
  EXPECT_EQ(client_table_find_mac("AA-BB-CC-DD-EE-FF")->address, "10.200.0.2");
}

TEST_F(small_table, SessionStartRatesAndQuota) {
  struct row {
    std::uint64_t quota;
    const char *down, *up;
    std::int32_t down_rate, up_rate;
    const char *down_kept, *up_kept;
    int no_data_limit;
  };
  const row rows[] = {
      {0, "2048kbit", "1024kbit", 2097152, 1048576, "2048kbit", "1024kbit", 1},
      {500000, "2048kbit", "1024kbit", 524288, 524288, "512kbit", "512kbit", 0},
      {786432, "2048kbit", "1024kbit", 524288, 524288, "512kbit", "512kbit", 0},
      {786433, "2048kbit", "1024kbit", 262144, 131072, "2048kbit", "1024kbit", 0},
      {0, "fast", "", 0, 0, "fast", "", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.quota);
    client_record* rec = client_session_start("u", "10.200.0.2", "10.200.0.2", "AA-BB-CC-DD-EE-FF",
                                              r.down, r.up, 7, 9, 0, r.quota, "x", 0, 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->download_rate, r.down_rate);
    EXPECT_EQ(rec->upload_rate, r.up_rate);
    EXPECT_EQ(rec->download_text, r.down_kept);
    EXPECT_EQ(rec->upload_text, r.up_kept);
    EXPECT_EQ(rec->no_data_limit, r.no_data_limit);
    EXPECT_EQ(rec->no_time_limit, 1);
    EXPECT_EQ(rec->download_base, 7u);
    EXPECT_EQ(rec->upload_total, 9u);
  }
  EXPECT_EQ(client_session_start("u", "10.200.9.9", "10.200.9.9", "AA-BB-CC-DD-EE-FF", "1kbit",
                                 "1kbit", 0, 0, 60, 0, "", 0, 1),
            nullptr);
}

TEST_F(small_table, ClearKeepsTotalsAndTimeLeft) {
  client_record* r = client_session_start("u", "10.200.0.2", "10.200.0.2", "AA-BB-CC-DD-EE-FF",
                                          "1024kbit", "512kbit", 100, 200, 60, 0, "ua", 0, 1);
  client_session_end(r);
  EXPECT_EQ(r->active, 0);
  EXPECT_EQ(r->user, "");
  EXPECT_EQ(r->mac, kZeroMac);
  EXPECT_EQ(r->session_address, kNoAddress);
  EXPECT_EQ(r->acct_session_id, "");
  EXPECT_EQ(r->download_text, "");
  EXPECT_EQ(r->download_total, 100u);
  EXPECT_EQ(r->upload_total, 200u);
  EXPECT_EQ(r->time_left, 60);
}

TEST_F(small_table, StartByMacChoosesAddressThenMacThenFree) {
  // The record of the address when it holds no address session.
  client_record* r = client_session_start_mac("u", "10.200.0.3", "11-22-33-44-55-66", "1kbit",
                                              "1kbit", 0, 0, 0, 0, "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->address, "10.200.0.3");
  EXPECT_EQ(r->session_address, kNoAddress);
  EXPECT_EQ(r->active, 1);
  // Every record active and neither address nor MAC matching: none.
  for (const char* a : {"10.200.0.2", "192.168.55.2"})
    client_session_start("v", a, a, "AA-AA-AA-AA-AA-AA", "1kbit", "1kbit", 0, 0, 0, 0, "", 0, 1);
  client_session_start_mac("w", "0.0.0.0", "77-77-77-77-77-77", "1kbit", "1kbit", 0, 0, 0, 0,
                           "");  // takes 0.0.0.0's record
  EXPECT_EQ(client_session_start_mac("z", "10.200.0.2", "99-99-99-99-99-99", "1kbit", "1kbit", 0, 0,
                                     0, 0, ""),
            nullptr);
}

TEST(acct_session_id, FormatPadsTheDayWithABlank) {
  std::tm tm{};
  tm.tm_year = 136;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  std::string id = make_acct_session_id(timegm(&tm));
  ASSERT_EQ(id.size(), 14u);
  EXPECT_EQ(id.substr(0, 12), " 50336070809");
  int suffix = std::stoi(id.substr(12));
  EXPECT_GE(suffix, 20);
  EXPECT_LE(suffix, 99);
}

TEST(acct_session_id, NeverRepeatsWithinOneSecond) {
  const std::time_t t = 2'100'000'000;  // after the format test's second
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(make_acct_session_id(t)).second) << i;
  // 80 suffixes a second: the ids beyond them borrow the following seconds, format unchanged.
  for (const auto& id : seen) EXPECT_EQ(id.size(), 14u);
}

TEST(random_in_range, StaysInRangeAndVaries) {
  std::set<int> seen;
  for (int i = 0; i < 500; ++i) {
    int v = random_in_range(20, 99);
    ASSERT_GE(v, 20);
    ASSERT_LE(v, 99);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 40u);
}

// LAN sizing against recorded uci answers.
struct sizing_case {
  const char* name;
  double mem;
  const char* limit;    // current dhcp.lan.limit
  const char* netmask;  // current network.lan.netmask
  bool restart;
  std::size_t records;
  std::vector<std::string> commands;  // the commands after the uci reads, in order
};

TEST(lan_sizing, SizesSettingsAndRecords) {
  const sizing_case cases[] = {
      {"49.9 settled", 49.9, "150", "255.255.255.0", false, 254 + 762, {}},
      // An unreadable /proc/meminfo reads as 0 MB: the LAN stays as it is.
      {"unknown memory, small LAN", 0, "150", "255.255.255.0", false, 254 + 762, {}},
      {"unknown memory keeps a large LAN", 0, "16382", "255.255.255.0", false, 17144, {}},
      {"unknown memory, medium LAN", 0, "1022", "255.255.252.0", false, 1022 + 762, {}},
      {"small netmask only",
       30,
       "150",
       "255.255.252.0",
       true,
       0,
       {"uci set 'network.lan.netmask=255.255.255.0' > /dev/null 2>&1",
        "uci commit > /dev/null 2>&1", "/etc/init.d/network restart"}},
      {"64 MB from the large limit",
       64,
       "16382",
       "255.255.255.0",
       true,
       0,
       {"uci set 'dhcp.lan.limit=1022' > /dev/null 2>&1",
        "uci set 'dhcp.lan.start=3232246785' > /dev/null 2>&1",
        "uci set 'network.lan.netmask=255.255.252.0' > /dev/null 2>&1",
        "uci commit 'dhcp' > /dev/null 2>&1", "/etc/init.d/odhcpd restart",
        "uci commit > /dev/null 2>&1", "/etc/init.d/network restart"}},
      {"64 MB settled", 64, "1022", "255.255.252.0", false, 1022 + 762, {}},
      {"100 MB is medium", 100.0, "1022", "255.255.252.0", false, 1022 + 762, {}},
      {"128 MB settled", 128, "16382", "255.255.255.0", false, 17144, {}},
      {"128 MB from small",
       128,
       "150",
       "255.255.255.0",
       true,
       0,
       {"uci set 'dhcp.lan.limit=16382' > /dev/null 2>&1",
        "uci set 'dhcp.lan.start=180879361' > /dev/null 2>&1", "uci commit 'dhcp' > /dev/null 2>&1",
        "/etc/init.d/odhcpd restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_runner rr;
    log_capture logs;
    rr.answer("dhcp.lan.limit", std::string(c.limit) + "\n");
    rr.answer("network.lan.netmask", std::string(c.netmask) + "\n");
    rr.answer("dhcp.lan.start", std::string("x\n"));
    rr.answer("wireless.", std::string("1\n"));
    client_table_reset();
    lan_sizing_result result = lan_sizing_and_preregister(c.mem, {});
    EXPECT_EQ(result, c.restart ? lan_sizing_result::restart_needed : lan_sizing_result::proceed);
    EXPECT_EQ(client_table_size(), c.records);
    std::vector<std::string> ran;
    for (const auto& cmd : rr.commands())
      if (!cmd.starts_with("uci -q get") && cmd.find("urandom") == std::string::npos)
        ran.push_back(cmd);
    EXPECT_EQ(ran, c.commands);
    if (c.restart && c.commands.back() == "/etc/init.d/network restart") {
      EXPECT_TRUE(logs.has(kLogInfo, "VarnholtInf: 0: service network restart"));
    }
  }
}

TEST(lan_sizing, TagsAndOrderOfTheRecords) {
  recording_runner rr;
  rr.answer("dhcp.lan.limit", std::string("150\n"));
  rr.answer("network.lan.netmask", std::string("255.255.255.0\n"));
  client_table_reset();
  ASSERT_EQ(lan_sizing_and_preregister(49.9, {}), lan_sizing_result::proceed);
  client_record* first = client_table_head();
  EXPECT_EQ(first->address, "10.200.0.2");
  EXPECT_EQ(first->class_tag, "0xa");
  EXPECT_EQ(first->mark_tag_login, "0x4268");
  client_record* guest = client_table_find_ip("192.168.55.2");
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(guest->class_tag, "0x108");  // 264
  EXPECT_EQ(guest->mark_tag, "0x4366");  // 17254
  EXPECT_EQ(client_table_find_ip("10.200.0.1"), nullptr);

  recording_runner rr2;
  rr2.answer("dhcp.lan.limit", std::string("16382\n"));
  client_table_reset();
  bool roaming = false;
  ASSERT_EQ(lan_sizing_and_preregister(128, [&] { roaming = true; }), lan_sizing_result::proceed);
  ASSERT_EQ(client_table_size(), 17144u);
  EXPECT_EQ(client_table_head()->address, "10.200.0.1");
  std::vector<std::string> order;
  client_record* last = nullptr;
  std::size_t n = 0;
  for (client_record* r = client_table_head(); r; r = r->next, ++n) {
    last = r;
    if (n == 16381 || n == 16382) order.push_back(r->address);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"10.200.63.254", "192.168.55.2"}));
  EXPECT_EQ(last->address, "192.168.57.255");
  EXPECT_EQ(last->class_tag, "0x4301");  // 10 + 17143
  EXPECT_EQ(last->mark_tag, "0x855f");   // 17000 + 17143
  EXPECT_EQ(client_table_find_ip("10.200.3.255")->class_tag, strfmt("%#x", 10 + 1022));
  EXPECT_TRUE(roaming) << "the large size sets up fast roaming";
}

}  // namespace

namespace {

TEST(arp_lookup, MacOnTheBridgeOnly) {
  recording_runner rr;
  rr.answer("brctl show", std::string("br-lan\n"));
  char path[] = "/tmp/clients-arp-XXXXXX";
  int fd = mkstemp(path);
  std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.200.0.77      0x1         0x2         aa:bb:cc:dd:ee:01     *        eth1\n"
      "10.200.0.10      0x1         0x2         aa:bb:cc:dd:ee:01     *        br-lan\n"
      "10.200.0.11      0x1         0x2         aa:bb:cc:dd:ee:02     *        br-lan\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_EQ(arp_ip_for_mac("AA-BB-CC-DD-EE-01", path), std::optional<std::string>("10.200.0.10"));
  EXPECT_EQ(arp_ip_for_mac("AA-BB-CC-DD-EE-03", path), std::nullopt);
  EXPECT_EQ(arp_ip_for_mac("AA-BB-CC-DD-EE-01", "/nonexistent/arp"), std::nullopt);
  unlink(path);
  recording_runner none;
  none.answer("brctl show", std::nullopt);
  EXPECT_EQ(bridge_name_get(), "br-lan");
}

class arp_table : public ::testing::Test {
 protected:
  std::string path_ = ::testing::TempDir() + "clients_arp_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  void write(const std::string& entries) {
    std::ofstream(path_) << "IP address       HW type     Flags       HW address            Mask"
                            "     Device\n"
                         << entries;
  }
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(arp_table, FindsTheExactAddressOnly) {
  write(
      "10.200.0.50      0x1         0x2         11:22:33:44:55:66     *        br-lan\n"
      "10.200.0.5       0x1         0x2         aa:bb:cc:dd:ee:ff     *        br-lan\n"
      "10.200.0.7       0x1         0x0         00:00:00:00:00:00     *        eth1\n");
  EXPECT_EQ(arp_mac_for_ip("10.200.0.5", path_.c_str()), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(arp_mac_for_ip("10.200.0.50", path_.c_str()), "11:22:33:44:55:66");
  EXPECT_EQ(arp_mac_for_ip("10.200.0.7", path_.c_str()), "00:00:00:00:00:00");
  EXPECT_EQ(arp_mac_for_ip("10.200.0.6", path_.c_str()), std::nullopt);
  EXPECT_EQ(arp_mac_for_ip("10.200.0", path_.c_str()), std::nullopt);
}

TEST_F(arp_table, HeadingOnlyOrNoFileGivesNothing) {
  write("");
  EXPECT_EQ(arp_mac_for_ip("10.200.0.5", path_.c_str()), std::nullopt);
  EXPECT_EQ(arp_mac_for_ip("10.200.0.5", "/nonexistent/arp"), std::nullopt);
}

}  // namespace
