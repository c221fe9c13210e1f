#include "uplink/wan_settings.h"

#include <mutex>
#include <sstream>
#include <optional>
#include <string_view>
#include <vector>

#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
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

void wan_led(int on) {
  if (g_board_model == kBoardWithWanLed)
    execute_command(strfmt("echo %d > /sys/class/leds/gl-mifi:green:net/brightness", on));
}
void wan_led_on() { wan_led(1); }

// The steps of one WAN change; after a command that could not be started nothing more runs.
class uci_steps {
 public:
  bool ok() const { return ok_; }
  void set(std::string_view path, std::string_view value) {
    run("uci set " + shell_quote(std::string(path) + "=" + std::string(value)));
  }
  void set_if_given(std::string_view path, std::string_view value) {
    if (!value.empty()) set(path, value);
  }
  // A secret goes to uci on its standard input, never as an argument that the process list shows.
  void set_secret_if_given(std::string_view path, std::string_view value) {
    if (value.empty() || !ok_) return;
    if (!is_printable(value)) {  // a line break would end the batch line
      ok_ = false;
      return;
    }
    ok_ = current_runner().run_with_input("uci batch > /dev/null 2>&1",
                                          uci_batch_set_line(path, value)) != kCommandNotStarted;
  }
  void remove(std::string_view path) { run("uci delete " + shell_quote(path)); }
  void run(const std::string& command) {
    if (ok_) ok_ = execute_command(command + " > /dev/null 2>&1") != kCommandNotStarted;
  }

 private:
  bool ok_ = true;
};

void set_static(uci_steps& s, const wan_request& r) {
  s.set_if_given("network.wan.ipaddr", r.ipaddr);
  s.set_if_given("network.wan.netmask", r.netmask);
  s.set_if_given("network.wan.gateway", r.gateway);
  s.set("network.wan.dns", "8.8.8.8 8.8.4.4");
}

bool wan_up(uci_steps& s) {
  s.run("uci commit network");
  const bool configured = s.ok();
  s.run("ifup wan");
  return configured;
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

std::string get_rndis_interface() {
  std::string name;
  const auto lines = command_lines("dmesg | grep rndis_host");
  if (!lines) return name;
  for (const std::string& line : *lines) {
    const std::size_t bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    // "] driver path name: ...": the fourth word counting the bracket, without its colon.
    std::istringstream words(line.substr(bracket));
    std::string word;
    for (int i = 0; i < 4 && words >> word; ++i) {
    }
    if (!words || word.empty()) continue;
    word.pop_back();
    name = word.substr(0, 63);
  }
  return name;
}

bool apply_wan_settings(wan_mode mode, const wan_request& r, port_arrangement ports) {
  wan_led(0);
  uci_steps s;
  if (mode == wan_mode::modem) {
    s.remove("network.wan");
    s.set("network.wan", "interface");
    if (r.modemproto == "rndis") {
      std::string iface = get_rndis_interface();
      if (iface.size() < 4 || !(iface.starts_with("usb") || iface.starts_with("eth"))) iface = "usb0";
      s.set("network.wan.ifname", iface);
      s.set("network.wan.proto", "dhcp");
      s.set("network.wan.is_rndis", "yes");
      s.set("network.wan._orig_ifname", g_wan_ifname);
    } else {
      s.set("network.wan.device", "/dev/" + r.device);
      s.set("network.wan._orig_ifname", g_wan_ifname);
      if (r.modemproto == "ppp") {
        s.set("network.wan.service", "umts");
        s.set("network.wan.proto", "3g");
      } else {
        s.set("network.wan.proto", r.modemproto);
      }
      s.set_if_given("network.wan.apn", r.apn);
      s.set_if_given("network.wan.username", r.user);
      s.set_secret_if_given("network.wan.password", r.password);
      s.set_if_given("network.wan.pincode", r.pin);
    }
    const bool configured = wan_up(s);
    if (s.ok()) wan_led(1);
    return configured;
  }
  if (ports == port_arrangement::setup) {
    s.remove("network.wan");
    s.set("network.lan.ifname", g_lan_orig_ifname);
    s.run("uci commit network");
    s.run("ifup lan");
    if (s.ok()) g_port_mode = 1;
    return false;
  }
  if (ports == port_arrangement::two_ports) {
    s.remove("network.wan");
    s.set("network.wan", "interface");
    if (mode == wan_mode::pppoe) {
      s.set("network.wan._orig_bridge", "false");
      s.set("network.wan._orig_ifname", g_wan_ifname);
      s.set("network.wan.proto", "pppoe");
      s.set_if_given("network.wan.username", r.user);
      s.set_secret_if_given("network.wan.password", r.password);
      s.set("network.wan.ifname", g_wan_ifname);
    } else {
      s.set("network.wan.ifname", g_wan_ifname);
      if (mode == wan_mode::dhcp) {
        s.set("network.wan.proto", "dhcp");
      } else {
        s.set("network.wan.proto", "static");
        s.set("network.wan._orig_ifname", g_wan_ifname);
        s.set("network.wan._orig_bridge", "false");
        set_static(s, r);
      }
    }
    return wan_up(s);
  }
  // Access point: the single port becomes the WAN, and the WAN zone lets the LAN's traffic in.
  // The zone's policies are committed, so that a restart keeps them.
  s.set("firewall.@zone[1].input", "ACCEPT");
  s.set("firewall.@zone[1].forward", "ACCEPT");
  s.run("uci commit firewall");
  s.remove("network.lan.ifname");
  s.set("network.wan", "interface");
  s.set("network.wan.ifname", g_lan_orig_ifname);
  if (mode == wan_mode::dhcp) {
    s.set("network.wan.proto", "dhcp");
  } else if (mode == wan_mode::static_address) {
    s.set("network.wan.proto", "static");
    set_static(s, r);
  } else {
    s.set("network.wan.proto", "pppoe");
    s.set_if_given("network.wan.username", r.user);
    s.set_secret_if_given("network.wan.password", r.password);
  }
  const bool configured = wan_up(s);
  if (s.ok()) g_port_mode = 0;
  return configured;
}
