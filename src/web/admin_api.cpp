// The administration API chain: every GET path of the console, and the queries.
#include <civetweb.h>

#include <functional>
#include <vector>

#include "clients/list_texts.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "radius/gateway.h"
#include "uplink/cloud_api.h"
#include "uplink/queries.h"
#include "uplink/usb_modems.h"
#include "uplink/wan_settings.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr std::size_t kRedirUrlMaxChars = 127;
constexpr std::size_t kApiKeySize = 60;
constexpr std::size_t kApiUrlSize = 100;

using api_handler = std::function<void(const web_request&)>;

struct api_path {
  const char* path;
  api_handler answer;
};

// A stored secret as the console sees it: empty stays empty, anything else is the mask.
std::string masked(const std::string& secret) { return secret.empty() ? "" : kSecretMask; }

std::string guest_key_shown(const std::string& key) {
  if (key == kStatusEmptyKey || key == kStatusUnavailable || key.empty()) return key;
  return kSecretMask;
}

api_handler text(std::function<std::string()> value) {
  return [value = std::move(value)](const web_request& req) { send_admin_text(req.conn, value()); };
}

api_handler number(std::function<long long()> value) {
  return
      [value = std::move(value)](const web_request& req) { send_admin_number(req.conn, value()); };
}

const hs_config& config() { return *g_config.load(); }

std::string api_vals_json() {
  const hs_config& c = config();
  return strfmt(
      "{\"api_key\":\"%s\",\"api_net_plan\":\"%s\",\"api_net_plan_name\":\"%s\","
      "\"api_url\":\"%s\",\"api_show_connect\":\"%d\"}",
      json_escape(masked(c.api_key)).c_str(), json_escape(c.api_net_plan).c_str(),
      json_escape(c.api_net_plan_name).c_str(), json_escape(c.api_url).c_str(),
      c.api_show_connect);
}

void send_plans(mg_connection* conn, const std::string& answer) {
  std::string reply = strfmt(
      "HTTP/1.0 200 OK \r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
      answer.size());
  reply += answer;
  write_reply(conn, reply);
}

// The cloud's plan list for the key and address the console gives (the mask stands for the stored
// key).
void answer_internet_plans(const web_request& req) {
  std::string key = get_query_var(req.info, "api_key", kApiKeySize);
  const std::string url = get_query_var(req.info, "api_url", kApiUrlSize);
  if (key == kSecretMask) key = config().api_key;
  // The key travels in a request header, the address in the request line.
  if (!is_printable(key) || !is_printable(url)) return send_plans(req.conn, kCloudFailureAnswer);
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "internet plans from %s", url.c_str());
  send_plans(req.conn, cloud_get_internet_plans(key, url));
}

std::string network_text() {
  const wan_info_texts wan = wan_info_get();
  return wan[0] + "," + wan[1] + "," + wan[2] + "," + wan[3] + "," + wan[4] + "," + wan[5];
}

// Every path in the order the console's requests are compared.
const std::vector<api_path>& api_chain() {
  static const std::vector<api_path> chain = {
      {"/get_router_model", text([] { return g_board_model; })},
      {"/get_zelk_ver", text([] { return std::string(kVersion); })},
      {"/get_mac_addr", text([] { return g_gateway_mac_id; })},
      {"/get_my_ip", text([] { return status_get().public_ip; })},
      {"/get_uptime",
       [](const web_request& req) {
         g_refresh_window = 1;
         send_admin_text(req.conn, status_get().uptime);
       }},
      {"/get_radius_stat", text(radius_status_get)},
      {"/get_users_stat", number([] { return status_get().users_count; })},
      {"/get_one_eth",
       [](const web_request& req) {
         if (g_one_eth == 0)
           send_admin_text(req.conn, kStatusUnavailable);
         else
           send_admin_number(req.conn, g_port_mode.load());
       }},
      {"/get_wifi_ssid", text([] { return status_get().wifi_ssid; })},
      {"/get_wifi_ssid2", text([] { return status_get().guest_ssid; })},
      {"/get_wifi_disabled", text([] { return status_get().wifi_disabled; })},
      {"/get_wifi_disabled2", text([] { return status_get().guest_disabled; })},
      {"/get_wifi_pass2", text([] { return guest_key_shown(status_get().guest_key); })},
      {"/get_rad_timeout", number([] { return g_rad_timeout.load(); })},
      {"/get_inactive", number([] { return g_idle_timeout.load(); })},
      {"/get_enabled_https_redir", number([] { return config().enabled_https_redir; })},
      {"/get_auto_update", number([] { return config().auto_update; })},
      {"/get_controller_addr", text([] { return config().controller_addr; })},
      {"/get_controller_port", text([] { return config().controller_port; })},
      {"/get_master_slave", number([] { return config().master_slave; })},
      {"/get_ap_domain", text([] { return g_portal_host; })},
      {"/get_dns_web_filtering", number([] { return config().dns_web_filtering; })},
      {"/get_ip_based_auth", number([] { return config().ip_based_auth; })},
      {"/get_api_vals",
       [](const web_request& req) { send_admin_length(req.conn, api_vals_json()); }},
      {"/get_api_net_plans", answer_internet_plans},
      {"/get_dns_web_filter_ip", text([] { return config().dns_web_filter_ip; })},
      {"/get_api_key", text([] { return masked(config().api_key); })},
      {"/set_wifi", admin_set_wifi},
      {"/set_wifi2", admin_set_wifi2},
      {"/get_dns_ip", text([] { return status_get().lan_dns; })},
      {"/set_dns_ip", admin_set_dns_ip},
      {"/set_autostart", admin_set_autostart},
      {"/get_autostart", number([] { return status_get().cfg_autostart; })},
      {"/get_modem_devices", text([] { return get_usb_devices_json(); })},
      {"/get_modem_data", text([] { return get_modems_json(); })},
      {"/get_redir_url",
       text([] { return percent_encode_cut(config().hotspot_srv_addr, kRedirUrlMaxChars); })},
      {"/get_secret", text([] { return masked(config().rad_secret); })},
      {"/get_radius_ip", text([] { return config().rad_server; })},
      {"/get_radius2_ip", text([] { return config().rad_server2; })},
      {"/get_started", number([] { return g_hotspot_running.load(); })},
      {"/get_network", text(network_text)},
      {"/get_wifichanneles", text(get_wifi_devices_json)},
      {"/reboot", admin_reboot},
      {"/set_network", admin_set_network},
      {"/get_devwhitelist", text(devwhitelist_text_get)},
      {"/get_whitelist", text(whitelist_text_get)},
      {"/set_whitelist", admin_set_whitelist},
      {"/set_dev_whitelist", admin_set_dev_whitelist},
      {"/start_hs", admin_start_hs},
      {"/stop_hs", admin_stop_hs},
      {"/do_flash", admin_do_flash},
      {"/set_password", admin_set_password},
      {"/logout", admin_logout},
  };
  return chain;
}

}  // namespace

std::vector<std::string> admin_api_paths() {
  std::vector<std::string> paths;
  for (const api_path& entry : api_chain()) paths.emplace_back(entry.path);
  return paths;
}

bool admin_api_answer(const web_request& req) {
  for (const api_path& entry : api_chain()) {
    if (req.path != entry.path) continue;
    if (!admin_token_matches(get_query_var(req.info, "sessauth", kAdminTokenSize))) {
      send_admin_text(req.conn, kNotAuthorized);
      return true;
    }
    entry.answer(req);
    return true;
  }
  return false;
}
