#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording_runner.h"
#include "uplink/queries.h"

namespace {

constexpr const char* kListRadios =
    "ls -l /sys/class/ieee80211 |  awk '{print $9}' | grep -o 'phy.*'";

std::string iw_command(const std::string& phy) {
  return "iw phy " + phy +
         " info | grep -v 'radar detection' | grep -E 'MHz' | grep -E '[*]' | grep -E 'dBm' | "
         "awk -F[][] '{print $1 $2}' | awk '{print $2 $1 $4}'";
}

TEST(WifiDevicesJson, TwoRadiosInListingOrder) {
  recording_runner r;
  r.answer("/sys/class/ieee80211", "phy0\nphy1\n");
  r.answer("iw phy phy0 ", "2412*1\n2437*6\n2462*11\n");
  r.answer("iw phy phy1 ", "5180*36\n5200*40\n");
  r.answer("wireless.radio0.channel", "6\n");
  r.answer("wireless.radio1.channel", "");  // no channel configured
  EXPECT_EQ(
      get_wifi_devices_json(),
      "{\"wifi_devices\":["
      "{\"band\":\"2 GHz\",\"mhz\":[\"2412\",\"2437\",\"2462\"],\"channels\":[\"1\",\"6\",\"11\"],"
      "\"selected\":\"6\"},"
      "{\"band\":\"5 GHz\",\"mhz\":[\"5180\",\"5200\"],\"channels\":[\"36\",\"40\"],"
      "\"selected\":\"\"}]}");
  EXPECT_EQ(r.commands(), (std::vector<std::string>{
                              kListRadios, iw_command("phy0"), "uci -q get wireless.radio0.channel",
                              iw_command("phy1"), "uci -q get wireless.radio1.channel"}));
}

TEST(WifiDevicesJson, OddListings) {
  const struct {
    const char* name;
    std::optional<std::string> radios, phy0, phy1, channel;
    std::string expected;
  } cases[] = {
      {"radio listing not started", std::nullopt, "", "", "", "{\"wifi_devices\":[]}"},
      {"no radios", "", "", "", "", "{\"wifi_devices\":[]}"},
      // A radio without channel lines keeps its place, so radio1 stays the second object.
      {"radio without channels", "phy0\nphy1\n", "", "5180*36\n", "",
       "{\"wifi_devices\":[{\"band\":\"\",\"mhz\":[],\"channels\":[],\"selected\":\"\"},"
       "{\"band\":\"5 GHz\",\"mhz\":[\"5180\"],\"channels\":[\"36\"],\"selected\":\"\"}]}"},
      {"second iw not started", "phy0\nphy1\n", "2412*1\n", std::nullopt, "",
       "{\"wifi_devices\":[{\"band\":\"2 GHz\",\"mhz\":[\"2412\"],\"channels\":[\"1\"],"
       "\"selected\":\"\"}]}"},
      {"lines without two pieces are skipped", "phy0\n", "2484\n2412*1\n*\n2417**2\n2422*3*x\n", "",
       "1\n",
       "{\"wifi_devices\":[{\"band\":\"2 "
       "GHz\",\"mhz\":[\"2412\",\"2417\"],\"channels\":[\"1\",\"2\"],"
       "\"selected\":\"1\"}]}"},
      {"configured channel is escaped", "phy0\n", "5180*36\n", "", "3\"6\\\n",
       "{\"wifi_devices\":[{\"band\":\"5 GHz\",\"mhz\":[\"5180\"],\"channels\":[\"36\"],"
       "\"selected\":\"3\\\"6\\\\\"}]}"},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("/sys/class/ieee80211", c.radios);
    r.answer("iw phy phy0 ", c.phy0);
    r.answer("iw phy phy1 ", c.phy1);
    r.answer("wireless.radio", c.channel);
    EXPECT_EQ(get_wifi_devices_json(), c.expected) << c.name;
  }
}

TEST(WifiDevicesJson, OnlyKernelRadioNamesReachTheShell) {
  recording_runner r;
  r.answer("/sys/class/ieee80211", "phy0;reboot\nphy$(reboot)\nphy\nphy1\n");
  r.answer("iw phy phy1 ", "2412*1\n");
  r.answer("wireless.radio0.channel", "1\n");
  EXPECT_EQ(get_wifi_devices_json(),
            "{\"wifi_devices\":[{\"band\":\"2 GHz\",\"mhz\":[\"2412\"],\"channels\":[\"1\"],"
            "\"selected\":\"1\"}]}");
  EXPECT_EQ(r.commands(), (std::vector<std::string>{kListRadios, iw_command("phy1"),
                                                    "uci -q get wireless.radio0.channel"}));
}

}  // namespace
