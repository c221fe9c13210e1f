#include "uplink/queries.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording_runner.h"

namespace {

using out = std::optional<std::string>;

// The command uci_get runs for `path`.
std::string uci_get_needle(const std::string& path) { return "get '" + path + "'"; }

TEST(LanBridge, FirstBridgeOrFallback) {
  const struct {
    out answer;
    std::string expected;
  } cases[] = {
      {"br-lan0\n", "br-lan0"},
      {"br-guest\nbr-lan\n", "br-guest"},
      {"", "br-lan"},            // no bridge listed
      {std::nullopt, "br-lan"},  // brctl cannot be started
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("brctl show", c.answer);
    EXPECT_EQ(get_lan_bridge(), c.expected) << c.answer.value_or("<not started>");
    EXPECT_EQ(r.commands(),
              std::vector<std::string>{"brctl show |  grep -v '^\t' | awk '{print $1}' | "
                                       "awk '{if(NR>1)print}'"});
  }
}

TEST(WirelessIfaces, RadiosWithoutVirtualInterfaces) {
  const struct {
    out answer;
    std::vector<std::string> expected;
  } cases[] = {
      {"wlan0\nwlan0-1\nwlan1\n", {"wlan0", "wlan1"}},
      // A name longer than the old 9-character pieces stays whole.
      {"wlanguest10\n", {"wlanguest10"}},
      {"", {}},
      {std::nullopt, {"wlan0"}},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("iwinfo", c.answer);
    EXPECT_EQ(list_wireless_ifaces(), c.expected) << c.answer.value_or("<not started>");
    EXPECT_EQ(r.commands(),
              std::vector<std::string>{"iwinfo | grep -v '^ ' | awk '{print $1}' |  grep -v '^$'"});
  }
}

TEST(RadioChannel, ConfiguredChannelOrZero) {
  const struct {
    out answer;
    std::string expected;
  } cases[] = {{"11\n", "11"}, {"auto\n", "auto"}, {"", "0"}, {std::nullopt, "0"}};
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("wireless.radio1.channel", c.answer);
    EXPECT_EQ(get_radio_channel(1), c.expected);
    EXPECT_EQ(r.commands(), std::vector<std::string>{"uci -q get wireless.radio1.channel"});
  }
}

TEST(ListingTests, LogoffRuleChainAndContains) {
  const std::string listing = "iptables -t nat -L PREROUTING -nv";
  const struct {
    const char* name;
    std::function<bool()> query;
    out answer;
    bool expected;
  } cases[] = {
      {"logoff rule", logoff_rule_present,
       "Chain PRE_LOGOFF (1 references)\n    0     0 DNAT  tcp  --  *  *  0.0.0.0/0  1.0.0.0  "
       "to:10.200.0.1\n",
       true},
      {"logoff chain empty", logoff_rule_present, "Chain PRE_LOGOFF (1 references)\n", false},
      {"logoff not started", logoff_rule_present, std::nullopt, false},
      {"chain missing", [&] { return chain_exists(listing); },
       "iptables: No chain/target/match by that name.\n", false},
      {"chain listed", [&] { return chain_exists(listing); },
       "Chain PRE_WHITELIST (1 references)\n", true},
      {"chain not started", [&] { return chain_exists(listing); }, std::nullopt, true},
      {"contains", [&] { return command_output_contains("PRE_WHITELIST", listing); },
       "Chain PREROUTING\n  5  300 PRE_WHITELIST  all  --  *  *  0.0.0.0/0  0.0.0.0/0\n", true},
      {"lacks", [&] { return command_output_contains("PRE_WHITELIST", listing); },
       "Chain PREROUTING\n", false},
      {"contains not started", [&] { return command_output_contains("PRE_WHITELIST", listing); },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("iptables", c.answer);
    EXPECT_EQ(c.query(), c.expected) << c.name;
    ASSERT_EQ(r.commands().size(), 1u) << c.name;
  }
  recording_runner r;
  logoff_rule_present();
  EXPECT_EQ(r.commands(), std::vector<std::string>{"iptables -t nat -L PRE_LOGOFF -nv"});
}

TEST(DnsmasqUpstream, NameOfFirstServerEntry) {
  const struct {
    out answer;
    std::string expected;
  } cases[] = {{"portal.example.net\n", "portal.example.net"}, {"", ""}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("dnsmasq", c.answer);
    EXPECT_EQ(get_dnsmasq_upstream(), c.expected);
    EXPECT_EQ(r.commands(), std::vector<std::string>{
                                "uci -q get dhcp.@dnsmasq[0].server | awk -F/ '{print $2}'"});
  }
}

TEST(WanIfname, OrigIfnameThenIfnameThenDevice) {
  const struct {
    out orig, ifname, device, expected;
  } cases[] = {
      {"eth1\n", "eth0\n", "eth2\n", "eth1"},
      {"", "eth0\n", "eth2\n", "eth0"},
      {"", "", "eth2\n", "eth2"},
      {"", "", "", ""},
      {std::nullopt, "eth0\n", "", "eth0"},  // only the ifname read decides "no text"
      {"", std::nullopt, "eth2\n", std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer(uci_get_needle("network.wan._orig_ifname"), c.orig);
    r.answer(uci_get_needle("network.wan.ifname"), c.ifname);
    r.answer(uci_get_needle("network.wan.device"), c.device);
    EXPECT_EQ(uci_get_wan_ifname(), c.expected)
        << c.orig.value_or("-") << "|" << c.ifname.value_or("-") << "|" << c.device.value_or("-");
  }
}

TEST(MemTotal, KibToMb) {
  const struct {
    out answer;
    double expected;
  } cases[] = {
      {"2048000\n", 2000.0}, {"125952\n", 123.0}, {"", 0.0},
      {"garbage\n", 0.0},    {std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("/proc/meminfo", c.answer);
    EXPECT_DOUBLE_EQ(get_mem_total_mb(), c.expected) << c.answer.value_or("<not started>");
    EXPECT_EQ(r.commands(),
              std::vector<std::string>{"cat /proc/meminfo | grep MemTotal: | awk '{print $2}'"});
  }
}

}  // namespace
