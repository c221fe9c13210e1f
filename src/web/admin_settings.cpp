// The administration setters and actions: every value is checked before it reaches a file, uci
// or a command; a refused request changes nothing and says which value was wrong.
#include <civetweb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "clients/firewall.h"
#include "clients/list_texts.h"
#include "cluster/controller.h"
#include "cluster/device_facts.h"
#include "cluster/globals.h"
#include "cluster/remote_config.h"
#include "cluster/status.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "uplink/queries.h"
#include "uplink/wan_settings.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr std::size_t kSsidMaxOctets = 32;
constexpr std::size_t kWpaKeyMinChars = 8;
constexpr std::size_t kWpaKeyMaxChars = 63;
constexpr int kMaxRadios = 3;
constexpr int kRebootWaitS = 2;
constexpr int kInactiveMinS = 60;
constexpr int kInactiveMaxS = 86400;
constexpr std::size_t kListParamSize = 4092;
constexpr std::string_view kNoChannel = "-1";  // the radio keeps its channel

// One query parameter as the request gave it.
struct param {
  bool present = false;
  bool too_long = false;
  std::string value;
};

param query_param(const web_request& req, std::string_view name, std::size_t size) {
  param p;
  const std::string_view query = req.info->query_string ? req.info->query_string : "";
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      p.present = true;
      p.too_long = eq != std::string_view::npos && pair.size() - eq - 1 >= size;
      break;
    }
  }
  if (p.present && !p.too_long) p.value = form_var(query, name, size);
  return p;
}

bool is_flag(std::string_view v) { return v == "0" || v == "1"; }
bool is_number(std::string_view v) { return !v.empty() && v.size() <= 9 && is_all_digits(v); }
bool is_host_name(std::string_view v) {
  return !v.empty() && v.size() <= 63 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}
bool is_http_url(std::string_view v) {
  return is_printable(v) && v.find(' ') == std::string_view::npos &&
         (v.starts_with("http://") || v.starts_with("https://"));
}

void answer_ok(const web_request& req) { send_admin_text(req.conn, "ok"); }
void answer_invalid(const web_request& req, std::string_view name) {
  send_admin_text(req.conn, "Invalid " + std::string(name));
}

void wait_s(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void report_settings() { g_force_report = 1; }

// The values both Wi-Fi setters take; the name of the first one that is wrong, else nullptr.
const char* refused_network_value(const param& ssid, const param& disabled, const param& count) {
  if (ssid.value.empty() || ssid.value.size() > kSsidMaxOctets || !is_printable(ssid.value))
    return "ssid";
  if (!is_flag(disabled.value)) return "disabled";
  if (!is_number(count.value) || std::atoi(count.value.c_str()) > kMaxRadios) return "count";
  return nullptr;
}

}  // namespace

// "/set_wifi": the main networks of every radio the console shows.
void admin_set_wifi(const web_request& req) {
  std::lock_guard settings(g_settings_mutex);
  const param ssid = query_param(req, "ssid", 100);
  const param disabled = query_param(req, "disabled", 2);
  const param count = query_param(req, "count", 3);
  if (const char* refused = refused_network_value(ssid, disabled, count))
    return answer_invalid(req, refused);
  const int radios = std::atoi(count.value.c_str());
  std::vector<std::string> channels;
  for (int i = 0; i < kMaxRadios; ++i) {
    const std::string name = strfmt("chnl%d", i);
    channels.push_back(query_param(req, name, 5).value);
    const std::string_view channel = channels.back();
    if (channel != kNoChannel && !(i >= radios && channel.empty()) && !is_number(channel))
      return answer_invalid(req, name);
  }
  int changed = 0, any = 0;
  for (int i = 0; i < radios; ++i) {
    uci_set_if_changed(strfmt("wireless.default_radio%d.disabled", i), disabled.value, changed);
    any |= changed;
    uci_set_if_changed(strfmt("wireless.default_radio%d.ssid", i), ssid.value, changed);
    any |= changed;
    if (channels[static_cast<std::size_t>(i)] != kNoChannel) {
      uci_set_if_changed(strfmt("wireless.radio%d.channel", i), channels[static_cast<std::size_t>(i)],
                         changed);
      any |= changed;
    }
  }
  if (any) {
    wifi_reload();
    status_update([&](status_cache& s) {
      s.wifi_ssid = ssid.value;
      s.wifi_disabled = disabled.value;
    });
  }
  report_settings();
  answer_ok(req);
}

// "/set_wifi2": the guest networks, open for the hotspot or with a WPA2 key.
void admin_set_wifi2(const web_request& req) {
  std::lock_guard settings(g_settings_mutex);
  const param ssid = query_param(req, "ssid", 100);
  const param pass = query_param(req, "pass", 64);
  const param is_hs = query_param(req, "is_hs", 2);
  const param disabled = query_param(req, "disabled", 2);
  const param count = query_param(req, "count", 3);
  if (const char* refused = refused_network_value(ssid, disabled, count))
    return answer_invalid(req, refused);
  if (!is_flag(is_hs.value)) return answer_invalid(req, "is_hs");
  const bool hotspot = is_hs.value == "1";
  // The console shows a stored key as the mask; bringing the mask back keeps the key.
  const bool keep_key = pass.value == kSecretMask;
  if (!hotspot && !keep_key &&
      (pass.value.size() < kWpaKeyMinChars || pass.value.size() > kWpaKeyMaxChars ||
       !is_printable(pass.value)))
    return answer_invalid(req, "pass");
  const int networks = std::atoi(count.value.c_str());
  int changed = 0, any = 0;
  for (int i = 0; i < networks; ++i) {
    uci_set_if_changed(strfmt("wireless.guest%d.disabled", i), disabled.value, changed);
    any |= changed;
    uci_set_if_changed(strfmt("wireless.guest%d.ssid", i), ssid.value, changed);
    any |= changed;
    if (!hotspot) {
      if (!keep_key) {
        uci_set_secret_if_changed(strfmt("wireless.guest%d.key", i), pass.value, changed);
        any |= changed;
      }
      uci_set_if_changed(strfmt("wireless.guest%d.encryption", i), "psk2", changed);
      any |= changed;
    } else {
      uci_set_if_changed(strfmt("wireless.guest%d.encryption", i), "none", changed);
      any |= changed;
      if (changed) uci_delete(strfmt("wireless.guest%d.key", i));
    }
  }
  if (networks > 0 && !keep_key)
    status_update([&](status_cache& s) { s.guest_key = hotspot ? kStatusEmptyKey : pass.value; });
  if (any) {
    wifi_reload();
    status_update([&](status_cache& s) {
      s.guest_ssid = ssid.value;
      s.guest_disabled = disabled.value;
    });
  }
  report_settings();
  answer_ok(req);
}

// "/set_dns_ip": the DNS servers DHCP hands to the LAN.
void admin_set_dns_ip(const web_request& req) {
  std::lock_guard settings(g_settings_mutex);
  const param dns = query_param(req, "dns", 100);
  if (!is_ipv4_list(dns.value)) return answer_invalid(req, "dns");
  const std::string option = "6," + dns.value;
  if (uci_get_lan_dns_option() != option) {
    int changed = 0;
    if (uci_set_if_changed("dhcp.lan.dhcp_option", option, changed) == 0 &&
        uci_set_if_changed("dhcp.lan.ra_management", "1", changed) == 0 &&
        run_quiet("uci commit dhcp") != kCommandNotStarted)
      run_quiet("/etc/init.d/dnsmasq reload");
    status_update([&](status_cache& s) { s.lan_dns = option; });
  }
  refresh_lan_dns_option();
  report_settings();
  answer_ok(req);
}

namespace {

// The settings of the configuration file the console edits: request parameter, key, buffer
// size and the check its value must pass.
struct setting {
  const char* name;
  const char* key;
  std::size_t size;
  std::function<bool(const std::string&)> valid;
  bool secret = false;  // the console shows it masked
};

const std::vector<setting>& settings_table() {
  static const auto flag = [](const std::string& v) { return is_flag(v); };
  static const auto ipv4 = [](const std::string& v) { return is_valid_ipv4(v); };
  static const auto ipv4_or_empty = [](const std::string& v) { return v.empty() || is_valid_ipv4(v); };
  static const auto text = [](const std::string& v) { return is_printable(v); };
  static const std::vector<setting> table = {
      {"val", "autostart", 2, flag},
      {"radius_ip", "rad_server", 100, ipv4},
      {"radius2_ip", "rad_server2", 100, ipv4_or_empty},
      {"rad_secret", "rad_secret", 100, [](const std::string& v) { return !v.empty() && is_printable(v); },
       true},
      {"redir_url", "hotspot_srv_addr", 100, is_http_url},
      {"radius_timeout", "rad_timeout", 10, is_number},
      {"enbl_https_redir", "enabled_https_redir", 10, flag},
      {"dns_web_filtering", "dns_web_filtering", 10, flag},
      {"dns_web_filter_ip", "dns_web_filter_ip", 32, ipv4},
      {"auto_update", "auto_update", 10, flag},
      {"master_slave", "master_slave", 10, flag},
      {"ip_based_auth", "ip_based_auth", 10, flag},
      {"api_key", "api_key", 64, text, true},
      {"api_net_plan", "api_net_plan", 32, text},
      {"api_net_plan_name", "api_net_plan_name", 100, text},
      {"api_url", "api_url", 100, [](const std::string& v) { return v.empty() || is_http_url(v); }},
      {"api_show_connect", "api_show_connect", 10, flag},
      {"controller_addr", "controller_addr", 64, [](const std::string& v) { return v.empty() || is_host_name(v); }},
      {"controller_port", "controller_port", 64,
       [](const std::string& v) { return v.empty() || (is_number(v) && std::atol(v.c_str()) <= 65535); }},
  };
  return table;
}

void write_dns_filter_line(const hs_config& config) {
  dnsmasq_conf_set("server=", dns_filter_server_line(config), g_admin_files.dnsmasq_conf);
}

}  // namespace

// "/set_autostart": the settings of the configuration file. Only the keys the request carries
// change; every other line of the file stays as it is.
void admin_set_autostart(const web_request& req) {
  std::lock_guard settings(g_settings_mutex);
  std::vector<std::pair<const char*, std::string>> changes;
  for (const setting& s : settings_table()) {
    const param p = query_param(req, s.name, s.size);
    if (!p.present) continue;
    if (p.too_long || p.value == kStatusUnavailable || !s.valid(p.value))
      return answer_invalid(req, s.name);
    if (s.secret && p.value == kSecretMask) continue;
    changes.emplace_back(s.key, p.value);
  }
  const param inactive = query_param(req, "inactive", 10);
  if (inactive.present) {
    if (!is_number(inactive.value)) return answer_invalid(req, "inactive");
    const long seconds = std::clamp(std::atol(inactive.value.c_str()), static_cast<long>(kInactiveMinS),
                                    static_cast<long>(kInactiveMaxS));
    changes.emplace_back("max_inactive_time", std::to_string(seconds));
  }
  const param ap_domain = query_param(req, "ap_domain", 64);
  if (ap_domain.present && !is_host_name(ap_domain.value)) return answer_invalid(req, "ap_domain");

  for (const auto& [key, value] : changes)
    if (!config_file_set_value(g_admin_files.config, key, value)) {
      send_admin_text(req.conn, "Settings not saved");
      return;
    }
  load_config(g_admin_files.config);
  const hs_config& config = *g_config.load();
  if (g_admin_refresh.after_settings) g_admin_refresh.after_settings();
  g_rad_timeout = config.rad_timeout;
  write_dns_filter_line(config);

  if (ap_domain.present) {
    int changed = 0;
    uci_set_if_changed("dhcp.@dnsmasq[0].server", "/" + ap_domain.value + "/10.200.0.1", changed);
    if (changed) {
      uci_commit("dhcp");
      dnsmasq_conf_set_noorder("address=", strfmt("address=/%s/10.200.0.1\n", ap_domain.value.c_str()),
                               g_admin_files.dnsmasq_conf);
      execute_command("/etc/init.d/dnsmasq restart");
    }
  }
  report_settings();
  answer_ok(req);
}

namespace {

// "/set_whitelist" and "/set_dev_whitelist": the console sends lines joined by "|" with "#"
// written as "@".
void set_list(const web_request& req, const char* name, const std::string& path,
              void (*reload)(const std::string&)) {
  std::lock_guard settings(g_settings_mutex);
  const param list = query_param(req, name, kListParamSize);
  if (list.too_long) return answer_invalid(req, name);
  if (!is_printable(list.value)) return answer_invalid(req, name);
  std::string text = list.value;
  replace_char(text, '@', '#');
  replace_char(text, '|', '\n');
  if (text.size() > kListTextMaxChars) {
    send_admin_text(req.conn, strfmt("List too long: at most %zu characters", kListTextMaxChars));
    return;
  }
  if (write_file_atomic(path, text, 0644)) reload(path);
  report_settings();
  answer_ok(req);
}

bool is_port_name(std::string_view v) {
  return !v.empty() && v.size() < 20 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool is_modem_protocol(std::string_view v) {
  for (const char* p : {"ppp", "acm", "rndis", "ncm", "qmi", "mbim", "hso"})
    if (v == p) return true;
  return false;
}

}  // namespace

// "/set_network": the WAN mode. An unknown protocol changes nothing.
void admin_set_network(const web_request& req) {
  const std::string protocol = query_param(req, "protocol", 20).value;
  wan_request r;
  const auto take = [&req](std::string& into, const char* name, std::size_t size,
                           const std::function<bool(const std::string&)>& valid) {
    const param p = query_param(req, name, size);
    if (p.too_long || !valid(p.value)) return false;
    into = p.value;
    return true;
  };
  const auto ipv4_or_empty = [](const std::string& v) { return v.empty() || is_valid_ipv4(v); };
  const auto text = [](const std::string& v) { return is_printable(v); };
  std::optional<wan_mode> mode;
  const char* refused = nullptr;
  if (protocol == "dhcp") {
    mode = wan_mode::dhcp;
  } else if (protocol == "static") {
    mode = wan_mode::static_address;
    if (!take(r.ipaddr, "ipaddr", 20, ipv4_or_empty)) refused = "ipaddr";
    else if (!take(r.netmask, "netmask", 20, ipv4_or_empty)) refused = "netmask";
    else if (!take(r.gateway, "gateway", 20, ipv4_or_empty)) refused = "gateway";
  } else if (protocol == "3g") {
    mode = wan_mode::modem;
    if (!take(r.apn, "apn", 20, text)) refused = "apn";
    else if (!take(r.modemproto, "modemproto", 20, is_modem_protocol)) refused = "modemproto";
    else if (!take(r.device, "device", 20, is_port_name)) refused = "device";
    else if (!take(r.user, "user", 50, text)) refused = "user";
    else if (!take(r.password, "password", 50, text)) refused = "password";
    else if (!take(r.pin, "pin", 10, [](const std::string& v) { return v.empty() || is_number(v); }))
      refused = "pin";
  } else if (protocol == "pppoe") {
    mode = wan_mode::pppoe;
    if (!take(r.user, "user", 50, text)) refused = "user";
    else if (!take(r.password, "password", 50, text)) refused = "password";
  }
  if (refused) return answer_invalid(req, refused);
  port_arrangement ports = port_arrangement::two_ports;
  if (g_one_eth == 1 && mode != wan_mode::modem) {
    const param op_mode = query_param(req, "op_mode", 2);
    if (!is_flag(op_mode.value)) return answer_invalid(req, "op_mode");
    ports = op_mode.value.front() == '0' ? port_arrangement::setup : port_arrangement::access_point;
  }
  if (mode && apply_wan_settings(*mode, r, ports)) g_wan_changed = 1;
  read_wan_settings();
  report_settings();
  answer_ok(req);
}

admin_files g_admin_files;

// The platform's reboot tool, not the system call, so that a test's stand-in takes it.
void admin_reboot(const web_request& req) {
  sync();
  wait_s(kRebootWaitS);
  execute_command("reboot");
  send_admin_text(req.conn, "Reboot");
}

void admin_set_whitelist(const web_request& req) {
  set_list(req, "white_list", g_admin_files.whitelist, load_whitelist_text);
}

void admin_set_dev_whitelist(const web_request& req) {
  set_list(req, "dev_white_list", g_admin_files.devwhitelist, load_devwhitelist_text);
}

void admin_start_hs(const web_request& req) {
  hs_start_if_stopped();
  answer_ok(req);
}

void admin_stop_hs(const web_request& req) {
  hs_stop_if_running();
  answer_ok(req);
}
