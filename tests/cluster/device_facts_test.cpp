// Device facts from recorded command output and fixture files; the link's settings file.
#include "cluster/device_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/link.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

using strings = std::vector<std::string>;
const std::string kFixtures = FIXTURES_DIR;

TEST(device_facts, CpuMemoryAndLoad) {
  recording_runner runner;
  runner.answer("/proc/interrupts",
                "           CPU0       CPU1       CPU2       CPU3\n  9: 1 2 3 4\n");
  EXPECT_EQ(get_cpu_count(), 4);
  recording_runner unreadable;
  unreadable.answer("/proc/interrupts", std::nullopt);
  EXPECT_EQ(get_cpu_count(), 1);
  recording_runner empty;
  EXPECT_EQ(get_cpu_count(), 1);
  EXPECT_EQ(count_words(""), 0);
  EXPECT_EQ(count_words(" a\tb \n c "), 3);

  recording_runner mem;
  mem.answer("free",
             "              total        used        free      shared  buff/cache   available\n"
             "Mem:         124388       41232       60840        1108       22316       50908\n"
             "Swap:             0           0           0\n");
  int total = -1, used = -1, free_kib = -1;
  get_mem_usage(total, used, free_kib);
  EXPECT_EQ(total, 124388);
  EXPECT_EQ(used, 41232);
  EXPECT_EQ(free_kib, 60840);
  mem.answer("loadavg", "0.52 0.31 0.12 1/62 1234\n");
  float l1 = -1, l5 = -1, l15 = -1;
  get_load_average(l1, l5, l15);
  EXPECT_FLOAT_EQ(l1, 0.52f);
  EXPECT_FLOAT_EQ(l15, 0.12f);

  recording_runner none;
  none.answer("free", std::nullopt);
  get_mem_usage(total, used, free_kib);
  EXPECT_EQ(total, 124388);  // unchanged
}

TEST(device_facts, WanAddressAndPrefix) {
  recording_runner runner;
  runner.answer("grep -E -o", "127.0.0.1\n10.200.0.1\n198.51.100.1\n");
  runner.answer("cut -d '/' -f 2", "24\n");
  EXPECT_EQ(get_wan_ip(), "198.51.100.1");
  EXPECT_EQ(get_wan_prefix_len(), "24");

  recording_runner lan_only;
  lan_only.answer("grep -E -o", "127.0.0.1\n10.200.0.1\n");
  EXPECT_EQ(get_wan_ip(), std::nullopt);
  EXPECT_EQ(get_wan_prefix_len(), std::nullopt);
  recording_runner cannot;
  cannot.answer("ip -4", std::nullopt);
  EXPECT_EQ(get_wan_ip(), std::nullopt);
}

TEST(device_facts, PublicAddressOnlyWhenItIsOne) {
  struct {
    std::optional<std::string> output;
    std::optional<std::string> expected;
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"<html><body>Gateway Timeout</body></html>\n", std::nullopt},
      {"203.0.113.7 extra\n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    recording_runner runner;
    runner.answer("wget", c.output);
    EXPECT_EQ(get_public_ip(), c.expected) << c.output.value_or("(cannot run)");
    EXPECT_EQ(runner.commands().at(0), "wget -q -T 3 -O - 'http://ip.varnholt.net/'");
  }
}

TEST(device_facts, ClockFromTheController) {
  log_capture logs;
  {
    recording_runner runner;
    runner.answer("wget", "2026-12-29 21:30:00\n");
    runner.answer("date -s", "Tue Dec 29 21:30:00 UTC 2026\n");
    EXPECT_TRUE(set_time_from_controller("controller.varnholt.net"));
    EXPECT_EQ(runner.commands().at(0),
              "wget -q -T 3 -O - 'http://controller.varnholt.net:8888/ap/utctime'");
    EXPECT_EQ(runner.commands().at(1), "date -s '2026-12-29 21:30:00' 2>&1");
    EXPECT_TRUE(logs.has("UTC TIME: Tue Dec 29 21:30:00 UTC 2026"));
  }
  {
    // A hostile answer stays one quoted argument of the date tool.
    recording_runner runner;
    runner.answer("wget", "x'; reboot; '\n");
    runner.answer("date -s", "date: invalid date \"x'; reboot; '\"\n");
    EXPECT_FALSE(set_time_from_controller("c"));
    EXPECT_EQ(runner.commands().at(1), "date -s 'x'\\''; reboot; '\\''' 2>&1");
    EXPECT_TRUE(logs.has("Set Date Fail: date: invalid date"));
  }
  struct {
    std::optional<std::string> wget, date;
    const char* line;
  } failures[] = {
      {std::nullopt, "", "Can't open UTC TIME link"},
      {"", "", "Can't read UTC TIME buffer"},
      {"12:00\n", std::nullopt, "Can't read UTC TIME buffer 3"},
      {"12:00\n", "\n", "Can't read UTC TIME buffer 2"},
  };
  for (const auto& f : failures) {
    logs.clear();
    recording_runner runner;
    runner.answer("wget", f.wget);
    runner.answer("date -s", f.date);
    EXPECT_FALSE(set_time_from_controller("c")) << f.line;
    EXPECT_TRUE(logs.has(f.line)) << f.line;
    for (const auto& [priority, text] : logs.lines()) EXPECT_EQ(priority, kLogError);
  }
}

TEST(device_facts, SubnetsAndOrder) {
  struct {
    const char* address;
    const char* network;
    const char* prefix;
    bool same;
  } cases[] = {
      {"192.168.7.23", "192.168.7.0", "24", true},
      {"192.168.8.23", "192.168.7.0", "24", false},
      {"10.9.9.9", "192.168.7.0", "0", true},
      {"192.168.7.23", "192.168.6.0", "23", true},  // the mask decides, not three octets
      {"192.168.8.1", "192.168.6.0", "23", false},
      {"192.168.7.23", "192.168.7.23", "32", true},
      {"192.168.7.24", "192.168.7.23", "32", false},
      {"192.168.7.23", "192.168.7.0", "33", false},
      {"192.168.7.23", "192.168.7.0", "-1", false},
      {"192.168.7.23", "192.168.7.0", "", false},
      {"192.168.7", "192.168.7.0", "24", false},
      {"192.168.7.256", "192.168.7.0", "24", false},
      {"192.168.7.1x", "192.168.7.0", "24", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_subnet(c.address, c.network, c.prefix), c.same)
        << c.address << " " << c.network << "/" << c.prefix;
  EXPECT_EQ(subnet_network("192.168.7.23", "23"), "192.168.6.0");
  EXPECT_EQ(subnet_network("192.168.7.23", "40"), std::nullopt);

  strings list = {"10.0.0.10", "10.0.0.9", "9.1.1.1", "10.0.0.9", "10.0.1.1"};
  sort_ipv4_list(list);
  EXPECT_EQ(list, (strings{"9.1.1.1", "10.0.0.9", "10.0.0.9", "10.0.0.10", "10.0.1.1"}));
  EXPECT_EQ(dotted_number_compare("10.0.0.1", "10.0.0.1"), 0);
}

TEST(device_facts, ArpNeighbours) {
  std::string arp = kFixtures + "/arp_table";
  EXPECT_EQ(list_arp_neighbours("24", "198.51.100.1", arp.c_str()),
            (strings{"198.51.100.9", "198.51.100.10"}));
  EXPECT_EQ(list_arp_neighbours("23", "198.51.101.1", arp.c_str()),
            (strings{"198.51.100.9", "198.51.100.10", "198.51.101.4"}));
  EXPECT_EQ(list_arp_neighbours("24", "198.51.100.1", "/nonexistent/arp"), std::nullopt);

  recording_runner runner;
  runner.answer("grep -E -o", "198.51.100.1\n");
  runner.answer("cut -d '/' -f 2", "24\n");
  EXPECT_EQ(scan_arp_neighbours(arp.c_str()), (strings{"198.51.100.9", "198.51.100.10"}));
  recording_runner no_wan;
  EXPECT_EQ(scan_arp_neighbours(arp.c_str()), std::nullopt);
}

TEST(device_facts, FpingScan) {
  recording_runner runner;
  runner.answer("fping",
                "198.51.100.10 is alive\n198.51.100.7 is alive\n198.51.100.9 is unreachable\n");
  EXPECT_EQ(scan_subnet_fping("24", "198.51.100.1"), (strings{"198.51.100.7", "198.51.100.10"}));
  EXPECT_EQ(scan_subnet_fping("23", "192.168.7.23"), (strings{"198.51.100.7", "198.51.100.10"}));
  EXPECT_EQ(runner.commands(),
            (strings{"fping -g -4 198.51.100.0/24", "fping -g -4 192.168.6.0/23"}));
  recording_runner cannot;
  cannot.answer("fping", std::nullopt);
  EXPECT_EQ(scan_subnet_fping("24", "198.51.100.1"), strings{"Unavailable"});
  EXPECT_TRUE(scan_subnet_fping("x; reboot", "198.51.100.1").empty());
  EXPECT_TRUE(cannot.commands().size() == 1);
}

TEST(device_facts, BoardModelAndIdentity) {
  EXPECT_EQ(get_board_model((kFixtures + "/cpuinfo_eap225").c_str()), "TP-Link EAP225 v3");
  EXPECT_EQ(get_board_model((kFixtures + "/arp_table").c_str()), "Linksys AC1200");
  EXPECT_EQ(get_board_model("/nonexistent/cpuinfo"), "Linksys AC1200");

  recording_runner runner;
  runner.answer("brctl show", "lo\n");
  runner.answer("grep -E -o", "127.0.0.1\n");
  EXPECT_EQ(refresh_identity(true, 1), std::nullopt);  // no WAN address: no scan
  vctrl_identity identity = current_identity();
  EXPECT_EQ(identity.bridge, "lo");
  EXPECT_EQ(identity.own_mac, "00-00-00-00-00-00");
  EXPECT_FALSE(identity.model.empty());

  recording_runner with_wan;
  with_wan.answer("brctl show", "lo\n");
  with_wan.answer("grep -E -o", "198.51.100.1\n");
  with_wan.answer("cut -d '/' -f 2", "24\n");
  with_wan.answer("fping", "198.51.100.7 is alive\n");
  EXPECT_EQ(refresh_identity(true, 1), strings{"198.51.100.7"});
  EXPECT_EQ(refresh_identity(false, 1), std::nullopt);
}

TEST(device_facts, ResolveWithoutLeavingTheHost) {
  EXPECT_EQ(resolve_host_ipv4("192.0.2.5"), "192.0.2.5");
  EXPECT_EQ(resolve_host_ipv4("localhost"), "127.0.0.1");
  EXPECT_EQ(resolve_host_ipv4(""), "0.0.0.0");
}

TEST(device_facts, LanDnsOption) {
  struct {
    std::optional<std::string> uci;
    const char* expected;
  } cases[] = {
      {"6,8.8.8.8,1.1.1.1\n", "8.8.8.8,1.1.1.1"},
      {"", "10.200.0.1"},
      {std::nullopt, "Unavailable"},
      {"6,1\n", "Unavailable"},
      {"8.8.8.8\n", "8.8.8.8"},
  };
  for (const auto& c : cases) {
    recording_runner runner;
    runner.answer("dhcp.lan.dhcp_option", c.uci);
    EXPECT_EQ(vctrl_get_lan_dns_option(), c.expected);
    refresh_lan_dns_option();
    EXPECT_EQ(current_identity().dns_text, c.expected);
  }
}

class link_keys_file : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vkeysXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/vcontroller.keys";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

constexpr const char* kKeyHex = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8d1d2d3d4d5d6d7d8";

TEST_F(link_keys_file, ReadsTheSettingsAndNeverLogsThem) {
  log_capture logs;
  write(std::string("# comment\nprotocol_id = 0x1122334455667788\nprivate_key=") + kKeyHex + "\n",
        0600);
  auto keys = read_link_keys(path_);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->protocol_id, 0x1122334455667788ull);
  EXPECT_EQ(keys->private_key[0], 0xa1);
  EXPECT_EQ(keys->private_key[31], 0xd8);

  struct {
    std::string text;
    mode_t mode;
  } refused[] = {
      {std::string("protocol_id=0x1122334455667788\nprivate_key=") + kKeyHex + "\n", 0644},
      {std::string("protocol_id=0x1122334455667788\nprivate_key=") + kKeyHex + "ff\n", 0600},
      {std::string("protocol_id=1122334455667788\nprivate_key=") + kKeyHex + "\n", 0600},
      {"protocol_id=0x1122334455667788\n", 0600},
      {std::string("private_key=") + kKeyHex + "\n", 0600},
      {std::string("protocol_id=0x1122334455667788\nprivate_kee=") + kKeyHex + "\n", 0600},
  };
  for (const auto& r : refused) {
    write(r.text, r.mode);
    EXPECT_FALSE(read_link_keys(path_)) << r.text;
  }
  EXPECT_FALSE(read_link_keys(dir_ + "/missing"));
  for (const auto& [priority, text] : logs.lines()) {
    EXPECT_EQ(text.find("a1a2a3"), std::string::npos) << text;
    EXPECT_EQ(text.find("1122334455667788"), std::string::npos) << text;
  }
}

}  // namespace
