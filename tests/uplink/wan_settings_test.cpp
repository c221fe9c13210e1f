// The WAN table the console shows, read from uci through the recording runner.
#include <gtest/gtest.h>

#include "core/globals.h"
#include "recording_runner.h"
#include "uplink/wan_settings.h"

namespace {

std::string joined(const wan_info_texts& t) {
  return t[0] + "," + t[1] + "," + t[2] + "," + t[3] + "," + t[4] + "," + t[5];
}

struct wan_case {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> uci;  // option, output
  std::string table;
};

TEST(wan_settings, TableOfEachProtocol) {
  g_board_model = "Sandbox Router";
  const std::vector<wan_case> cases = {
      {"dhcp", {{"proto", "dhcp\n"}, {"ifname", "eth1\n"}},
       "dhcp, !empty!!, eth1, !empty!!, !empty!!, !empty!!"},
      {"rndis", {{"proto", "dhcp\n"}, {"ifname", "usb0\n"}, {"is_rndis", "yes\n"}},
       "rndis, !empty!!, usb0, !empty!!, !empty!!, !empty!!"},
      {"static without netmask",
       {{"proto", "static\n"}, {"ipaddr", "198.51.100.7\n"}, {"gateway", "198.51.100.1\n"}},
       "static, 198.51.100.7, !empty!!, 198.51.100.1, , "},
      {"3g", {{"proto", "3g\n"}, {"apn", "internet\n"}, {"device", "/dev/ttyUSB0\n"},
              {"username", "u\n"}, {"password", "p\n"}, {"pincode", "1234\n"}},
       "3g, internet, /dev/ttyUSB0, u, p, 1234"},
      {"pppoe", {{"proto", "pppoe\n"}, {"username", "u\n"}, {"password", "p w\n"}},
       "pppoe, u, p w, , , "},
      {"uci stops in the middle",
       {{"proto", "qmi\n"}, {"apn", "internet\n"}, {"device", std::nullopt}},
       "qmi, internet, Unavailable, , , "},
      // Unknown and missing protocols leave texts 1-5 as the last reading left them.
      {"unknown protocol", {{"proto", "none\n"}}, "none, internet, Unavailable, , , "},
      {"no protocol", {{"proto", ""}}, "Unavailable, internet, Unavailable, , , "},
  };
  for (const wan_case& c : cases) {
    recording_runner runner;
    for (const auto& [option, output] : c.uci) runner.answer("network.wan." + option + "'", output);
    read_wan_settings();
    EXPECT_EQ(joined(wan_info_get()), c.table) << c.name;
    for (const std::string& command : runner.commands())
      EXPECT_EQ(command.find("brightness"), std::string::npos) << "no LED on this board";
  }
}

TEST(wan_settings, LedOnlyOnItsBoard) {
  g_board_model = kBoardWithWanLed;
  recording_runner runner;
  for (const auto& [option, output] :
       std::vector<std::pair<std::string, std::string>>{{"proto", "dhcp\n"}, {"ifname", "usb0\n"},
                                                        {"is_rndis", "1\n"}})
    runner.answer("network.wan." + option + "'", output);
  read_wan_settings();
  EXPECT_EQ(runner.commands().back(), "echo 1 > /sys/class/leds/gl-mifi:green:net/brightness");
  g_board_model.clear();
}

}  // namespace
