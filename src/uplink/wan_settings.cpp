#include "uplink/wan_settings.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/globals.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/uci.h"

namespace {

std::mutex g_wan_mutex;  // guards g_wan_info
wan_info_texts g_wan_info = {kWanNoValue, kWanNoValue, kWanNoValue,
                             kWanNoValue, kWanNoValue, kWanNoValue};

void cut(std::string& text) {
  if (text.size() > kWanTextMaxChars) text.resize(kWanTextMaxChars);
}

// The options each protocol shows, from text 1 on (DHCP: its interface in text 2).
std::optional<std::vector<const char*>> options_of(std::string_view proto) {
  if (proto == "dhcp") return std::vector<const char*>{nullptr, "network.wan.ifname"};
  if (proto == "static")
    return std::vector<const char*>{"network.wan.ipaddr", "network.wan.netmask",
                                    "network.wan.gateway"};
  if (proto == "3g" || proto == "ncm" || proto == "qmi" || proto == "mbim" || proto == "hso")
    return std::vector<const char*>{"network.wan.apn", "network.wan.device",
                                    "network.wan.username", "network.wan.password",
                                    "network.wan.pincode"};
  if (proto == "pppoe")
    return std::vector<const char*>{"network.wan.username", "network.wan.password"};
  return std::nullopt;
}

void wan_led_on() {
  if (g_board_model == kBoardWithWanLed)
    execute_command("echo 1 > /sys/class/leds/gl-mifi:green:net/brightness");
}

}  // namespace

wan_info_texts wan_info_get() {
  std::lock_guard lock(g_wan_mutex);
  return g_wan_info;
}

void read_wan_settings() {
  wan_info_texts info = wan_info_get();
  const auto proto = uci_get("network.wan.proto");
  if (!proto || proto->empty()) {
    info[0] = kStatusUnavailable;
  } else {
    info[0] = *proto;
    if (const auto options = options_of(*proto)) {
      for (std::size_t i = 1; i < info.size(); ++i) info[i] = kWanNoValue;
      bool complete = true;
      for (std::size_t i = 0; i < options->size(); ++i) {
        if (!(*options)[i]) continue;
        const auto value = uci_get((*options)[i]);
        if (!value) {
          info[i + 1] += kStatusUnavailable;
          complete = false;
          break;
        }
        info[i + 1] += value->empty() ? std::string(kStatusEmptyKey) : *value;
      }
      if (*proto == "dhcp" && complete) {
        for (std::size_t i : {1, 3, 4, 5}) info[i] += kStatusEmptyKey;
        if (!uci_get("network.wan.is_rndis").value_or("").empty()) {
          info[0] = "rndis";
          wan_led_on();
        }
      } else if (*proto != "static" && *proto != "pppoe" && complete) {
        wan_led_on();
      }
    }
  }
  for (std::string& text : info) cut(text);
  std::lock_guard lock(g_wan_mutex);
  g_wan_info = info;
}
