#include "core/status.h"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/config.h"

std::atomic<int> g_refresh_window{0};

namespace {

std::mutex g_status_mutex;  // guards g_status and g_last_uptime
status_cache g_status = [] {
  status_cache s;
  s.cfg_dns_filter_ip = config_defaults().dns_web_filter_ip;
  return s;
}();
std::string g_last_uptime = kStatusUnavailable;

void cut(std::string& s, std::size_t max_chars) {
  if (s.size() > max_chars) s.resize(max_chars);
}

}  // namespace

status_cache status_get() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

void status_update(const std::function<void(status_cache&)>& change) {
  std::lock_guard lock(g_status_mutex);
  change(g_status);
  cut(g_status.public_ip, kPublicIpMaxChars);
  cut(g_status.lan_dns, kLanDnsMaxChars);
  cut(g_status.wifi_disabled, kWifiDisabledMaxChars);
  cut(g_status.guest_disabled, kWifiDisabledMaxChars);
  cut(g_status.wifi_ssid, kSsidMaxChars);
  cut(g_status.guest_ssid, kSsidMaxChars);
  cut(g_status.guest_key, kGuestKeyMaxChars);
  cut(g_status.uptime, kUptimeMaxChars);
  cut(g_status.cfg_dns_filter_ip, kDnsFilterIpMaxChars);
}

std::string format_uptime(long s) {
  char text[128];
  long d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
  if (s < 86400)
    std::snprintf(text, sizeof text, "%02ldh %02ldm %02lds\n", h, m, r);
  else
    std::snprintf(text, sizeof text, "%ldd %02ldh %02ldm %02lds\n", d, h, m, r);
  return text;
}

std::string read_uptime(long& seconds, const char* path) {
  std::ifstream in(path);
  std::string line;
  long s = 0;
  std::lock_guard lock(g_status_mutex);
  if (in && std::getline(in, line) && std::sscanf(line.c_str(), "%ld.", &s) == 1 && s >= 0) {
    seconds = s;
    g_last_uptime = format_uptime(s);
  }
  return g_last_uptime;
}
