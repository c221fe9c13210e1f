// The portal API: what the login page and the cloud pages ask about the client (login state,
// MAC, HTTPS), the cloud relays (advert, sign-up) and a client's own throttle.
#include <civetweb.h>
#include <strings.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "clients/client_table.h"
#include "clients/firewall.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "uplink/cloud_api.h"
#include "web/web_internal.h"

namespace {

constexpr const char* kKeyHeader = "SECRET-KEY";
constexpr std::size_t kKeyMaxChars = 63;
constexpr const char* kTraceTag = "WVWVWVW";
constexpr const char* kThrottleTraceTag = "WVWVWVW-WWWWWWW";
constexpr const char* kThrottleRate = "512kbit";
constexpr int kThrottleBurstKbit = 96;
constexpr const char* kSuccessBody = "{\"Success\":true}";
constexpr const char* kFailureBody = "{\"Success\":false}";

// The canned portal configuration's cloud values (the product's cloud account).
constexpr const char* kCloudAccountId = "5d0c6f9e-2b7a-4c31-9e84-7a1f3b6d2c50";
constexpr const char* kCloudPageUrl = "https://portal.varnholt.net/";
constexpr std::array<const char*, 3> kAdvertUrls = {"https://portal.varnholt.net/ads/1.html",
                                                    "https://portal.varnholt.net/ads/2.html",
                                                    "https://portal.varnholt.net/ads/3.html"};

void trace(const char* tag, const std::string& text) { log_msg(kLogInfo, tag, 0, 0, "%s", text.c_str()); }

bool key_matches(const web_request& req) {
  const auto config = g_config.load();
  if (!config || config->portal_api_key.empty()) return false;
  for (int i = 0; i < req.info->num_headers; ++i) {
    const mg_header& h = req.info->http_headers[i];
    if (!h.name || !h.value || strcasecmp(h.name, kKeyHeader) != 0) continue;
    const std::string_view value(h.value);
    return value.size() <= kKeyMaxChars && value == config->portal_api_key;
  }
  return false;
}

void send_json(mg_connection* conn, const std::string& body) {
  write_reply(conn, strfmt("HTTP/1.0 200 OK \r\nContent-Type: application/json\r\n"
                           "Content-Length: %zu\r\n\r\n",
                           body.size()) +
                        body);
}

void send_not_authorized(mg_connection* conn, std::string_view body) {
  write_reply(conn,
              std::string("HTTP/1.0 200 OK \r\nContent-Type: application/json \r\n\r\n") += body);
}

// Request variable `name`, empty when absent or `size` characters or longer.
std::string var(const std::optional<std::string>& vars, std::string_view name, std::size_t size) {
  return vars ? form_var(*vars, name, size) : std::string();
}

// The client's MAC from the ARP table as upper-case pairs joined by "-"; empty when unknown.
std::string dashed_client_mac(const web_request& req) {
  std::string mac = client_arp_mac(req.client_address).value_or("");
  str_upper(mac);
  replace_char(mac, ':', '-');
  return mac;
}

std::string canned_config() {
  std::string body =
      "{\n  \"Success\": true,\n  \"Response\": {\n    \"Id\": \"1\",\n"
      "    \"AccountId\": \"" + std::string(kCloudAccountId) + "\",\n"
      "    \"ButtonConnect\": true,\n    \"AdvertOnLogin\": false,\n    \"ShowAdvert\": true,\n"
      "    \"PageUrl\": \"" + std::string(kCloudPageUrl) + "\",\n"
      "    \"AdvertPeriodMinutes\": 1,\n    \"AdvertSeconds\": 20,\n    \"TypeAdvert\": 2,\n"
      "    \"AdvertUrlItems\": [\n";
  for (std::size_t i = 0; i < kAdvertUrls.size(); ++i)
    body += "      {\n        \"AdvertUrl\": \"" + std::string(kAdvertUrls[i]) + "\"\n      }" +
            (i + 1 < kAdvertUrls.size() ? ",\n" : "\n");
  return body + "    ],\n    \"LocationId\": \"\"\n  }\n}";
}

void get_logged(const web_request& req) {
  const std::string arp_mac = dashed_client_mac(req);
  bool logged = false;
  std::string mac = arp_mac;
  {
    std::lock_guard lock(client_table_mutex);
    const client_record* record = client_table_find_ip(req.client_address);
    if (record && record->active == 1) {
      logged = true;
      mac = record->mac;
    }
  }
  send_json(req.conn, strfmt("{\n  \"Success\": true,\n  \"Response\": {\n"
                             "        \"IsLogged\": %s,\n        \"Ip\": \"%s\",\n"
                             "        \"Mac\": \"%s\"\n  }\n}",
                             logged ? "true" : "false", json_escape(req.client_address).c_str(),
                             json_escape(mac).c_str()));
}

void is_https(const web_request& req, bool unadmitted_road) {
  if (!key_matches(req)) return send_not_authorized(req.conn, "{\"success\": false}");
  const std::string mac = client_arp_mac(req.client_address).value_or("");
  static constexpr const char* kFormat = "{\"https\":1,\"mac\":\"%s\"}";
  const std::string body = strfmt(kFormat, json_escape(mac).substr(0, 17).c_str());
  if (unadmitted_road) {
    trace(kTraceTag, "request_info->uri: " + req.path);
    trace(kTraceTag, "mac: " + mac);
    trace(kTraceTag, std::string("tmpl_json: ") + kFormat);
    trace(kTraceTag, "json: " + body);
  }
  send_json(req.conn, body);
  if (unadmitted_road) trace(kTraceTag, "POSLATO");
}

void get_ad(const web_request& req) {
  const std::string mac = dashed_client_mac(req);
  const auto vars = request_var_text(req);
  std::string age = var(vars, "age", 10);
  std::string gender = var(vars, "gender", 10);
  if (!key_matches(req)) return send_not_authorized(req.conn, "Not authorized");
  if (age.empty()) age = "0";
  if (gender.empty()) gender = "0";
  const auto config = g_config.load();
  send_json(req.conn, cloud_get_ad(config->api_key, g_gateway_mac_id, mac, age, gender,
                                   config->api_show_connect, config->api_url));
}

void new_user(const web_request& req) {
  const auto vars = request_var_text(req);
  cloud_user user{.username = var(vars, "username", 37),
                  .password = var(vars, "password", 37),
                  .mac = var(vars, "mac", 18),
                  .first_name = var(vars, "firstName", 50),
                  .last_name = var(vars, "lastName", 50),
                  .email = var(vars, "email", 50),
                  .mobile = var(vars, "mobile", 50),
                  .contact_permission = var(vars, "contactPermission", 10),
                  .gender = var(vars, "gender", 10),
                  .birthday = var(vars, "birthday", 20),
                  .custom_field1 = var(vars, "customField1", 100),
                  .custom_field2 = var(vars, "customField2", 100),
                  .custom_field3 = var(vars, "customField3", 100)};
  if (!key_matches(req)) return send_not_authorized(req.conn, "Not authorized");
  if (user.username.empty() || user.password.empty()) {
    user.username = make_guid();
    user.password = make_guid();
  }
  const auto config = g_config.load();
  send_json(req.conn, cloud_create_user(config->api_key, user, config->api_net_plan, config->api_url));
}

// The policer and class commands of a throttle (512kbit) or a release (the session's rates).
void reshape_session(const client_record& r, bool throttle) {
  const int upload_number = std::atoi(r.upload_text.c_str());
  const int burst = upload_number / 8 * 3 / 2;
  const std::string& lan = g_lan_bridge;
  const auto policer = [&](const char* verb, const std::string& rate, int burst_kbit) {
    return strfmt("filter %s dev %s parent ffff:0 protocol ip prio 50 u32 match ip src %s police "
                  "rate %s burst %dkbit drop flowid ffff:%s",
                  verb, lan.c_str(), r.address.c_str(), rate.c_str(), burst_kbit,
                  r.mark_tag.c_str());
  };
  const auto filter = [&](const char* verb) {
    return strfmt("filter %s dev %s parent 1:0 protocol ip  prio 1 u32 match ip dst %s flowid 1:%s",
                  verb, lan.c_str(), r.address.c_str(), r.class_tag.c_str());
  };
  const auto klass = [&](const char* verb, const std::string& rate) {
    return strfmt("class %s dev %s parent 1:0 classid 1:%s htb rate %s ceil %s", verb, lan.c_str(),
                  r.class_tag.c_str(), rate.c_str(), rate.c_str());
  };
  const std::string slow = kThrottleRate;
  const std::string& old_up = throttle ? r.upload_text : slow;
  const std::string& new_up = throttle ? slow : r.upload_text;
  const std::string& old_down = throttle ? r.download_text : slow;
  const std::string& new_down = throttle ? slow : r.download_text;
  const int old_burst = throttle ? burst : kThrottleBurstKbit;
  const int new_burst = throttle ? kThrottleBurstKbit : burst;
  std::lock_guard lock(firewall_mutex);
  tc_command(policer("del", old_up, old_burst));
  tc_command(filter("del"));
  tc_command(klass("del", old_down));
  tc_command(klass("add", new_down));
  tc_command(filter("add"));
  tc_command(policer("add", new_up, new_burst));
}

void speed_limit(const web_request& req) {
  trace(kThrottleTraceTag, "11");
  trace(kThrottleTraceTag, "22");
  const auto vars = request_var_text(req);
  if (req.method == "GET") trace(kThrottleTraceTag, "33");
  if (req.method == "GET") trace(kThrottleTraceTag, "44");
  std::string address = var(vars, "ip", 20);
  const std::string limit = var(vars, "limit_speed", 10);
  if (req.method == "GET") trace(kThrottleTraceTag, "55");
  trace(kThrottleTraceTag, "66");
  trace(kThrottleTraceTag, "77");
  trace(kThrottleTraceTag, "88");
  if (!key_matches(req)) return send_not_authorized(req.conn, "Not authorized");
  trace(kThrottleTraceTag, "99");
  // A page in the client's browser speaks for that client only.
  if (address.empty()) address = req.client_address;
  if (address != req.client_address) return send_json(req.conn, kFailureBody);
  trace(kThrottleTraceTag, "111");
  client_record session;
  {
    std::lock_guard lock(client_table_mutex);
    const client_record* record = client_table_find_ip(address);
    if (!record || record->active != 1) return send_json(req.conn, kFailureBody);
    session = *record;
  }
  const bool throttle = std::atoi(limit.c_str()) == 1;
  if (throttle) trace(kThrottleTraceTag, "222");
  trace(kThrottleTraceTag, "p1->down : " + session.download_text + ", p1->up : " + session.upload_text);
  if (throttle) {
    trace(kThrottleTraceTag, "333");
    trace(kThrottleTraceTag, "444");
  }
  reshape_session(session, throttle);
  trace(kThrottleTraceTag, "555");
  send_json(req.conn, kSuccessBody);
}

}  // namespace

void serve_portal_api(const web_request& req, bool unadmitted_road) {
  if (req.path == "/api_get_config") return send_json(req.conn, canned_config());
  if (req.path == "/api_get_logged") return get_logged(req);
  if (req.path == "/api_is_https") return is_https(req, unadmitted_road);
  if (req.path == "/api_get_ad") return get_ad(req);
  if (req.path == "/api_new_user") return new_user(req);
  if (req.path == "/api_speed_limit") return speed_limit(req);
}
