#include "daemon/status_refresh.h"

#include <cstdlib>

#include "clients/client_table.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "uplink/queries.h"

namespace {

std::string public_address() {
  auto out = current_runner().read_output(
      strfmt("wget -q -T %d -O - %s", kPublicAddressTimeoutS, kPublicAddressUrl));
  if (!out || out->empty()) return kStatusUnavailable;
  std::string line = out->substr(0, std::min(out->find('\n'), kPublicAddressLineMaxChars));
  return line;
}

std::string uci_or_unavailable(const char* path) {
  auto v = uci_get(path);
  return v && !v->empty() ? *v : kStatusUnavailable;
}

int leading_digits(const std::string& text) {
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int>(n);
}

void copy_settings(status_cache& s, const hs_config& c) {
  s.cfg_autostart = c.autostart;
  s.cfg_https_redir = c.enabled_https_redir;
  s.cfg_dns_filtering = c.dns_web_filtering;
  s.cfg_ip_based_auth = c.ip_based_auth;
  s.cfg_dns_filter_ip = c.dns_web_filter_ip;
  s.cfg_auto_update = c.auto_update;
}

}  // namespace

void refresh_uptime_and_count() {
  long seconds = 0;
  std::string uptime = read_uptime(seconds);
  int users = active_count_get();
  status_update([&](status_cache& s) {
    s.uptime = uptime;
    s.users_count = users;
  });
}

void refresh_status_snapshot() {
  // Gathered first, published in one update: readers never wait for the fetch.
  std::string ip = public_address();
  std::string dns = uci_get_lan_dns_option();
  if (dns.empty()) dns = kDefaultLanDns;
  std::string wifi_disabled = uci_or_unavailable("wireless.default_radio0.disabled");
  std::string guest_disabled = uci_or_unavailable("wireless.guest0.disabled");
  std::string wifi_ssid = uci_or_unavailable("wireless.default_radio0.ssid");
  std::string guest_ssid = uci_or_unavailable("wireless.guest0.ssid");
  auto key = uci_get("wireless.guest0.key");
  std::string guest_key = !key ? kStatusUnavailable : key->empty() ? kStatusEmptyKey : *key;
  const hs_config* config = g_config.load();
  status_update([&](status_cache& s) {
    s.public_ip = ip;
    s.lan_dns = dns;
    s.wifi_disabled = wifi_disabled;
    s.guest_disabled = guest_disabled;
    s.wifi_ssid = wifi_ssid;
    s.guest_ssid = guest_ssid;
    s.guest_key = guest_key;
    copy_settings(s, *config);
  });
  g_idle_timeout = leading_digits(config->max_inactive_time);
}

void refresh_status_settings() {
  const hs_config* config = g_config.load();
  status_update([&](status_cache& s) { copy_settings(s, *config); });
  g_idle_timeout = leading_digits(config->max_inactive_time);
}
