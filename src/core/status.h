// The status snapshot: what the administration console and the controller status show of the
// gateway's state, kept here because gathering some of it takes seconds.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

inline constexpr const char* kStatusPleaseWait = "Please wait...";
inline constexpr const char* kStatusUnavailable = "Unavailable";
inline constexpr const char* kStatusEmptyKey = "!empty!!";
inline constexpr const char* kUptimePath = "/proc/uptime";

// Longest text each entry keeps; a longer value is cut.
inline constexpr std::size_t kPublicIpMaxChars = 15;
inline constexpr std::size_t kLanDnsMaxChars = 99;
inline constexpr std::size_t kWifiDisabledMaxChars = 79;
inline constexpr std::size_t kSsidMaxChars = 99;
inline constexpr std::size_t kGuestKeyMaxChars = 63;
inline constexpr std::size_t kUptimeMaxChars = 31;
inline constexpr std::size_t kDnsFilterIpMaxChars = 31;

struct status_cache {
  std::string public_ip = kStatusPleaseWait;
  std::string lan_dns = kStatusPleaseWait;
  std::string wifi_disabled;
  std::string guest_disabled;
  std::string wifi_ssid = kStatusPleaseWait;
  std::string guest_ssid = kStatusPleaseWait;
  std::string guest_key;
  std::string uptime = kStatusPleaseWait;
  int users_count = 0;
  int cfg_autostart = 0;
  int cfg_https_redir = 0;
  int cfg_dns_filtering = 0;
  int cfg_ip_based_auth = 0;
  std::string cfg_dns_filter_ip;  // the built-in default of dns_web_filter_ip until refreshed
  int cfg_auto_update = 0;
  int update_available = 0;  // a newer firmware exists and auto_update is off
};

// A copy of the whole snapshot as one writer left it: never half rewritten.
status_cache status_get();
// Applies `change` to the snapshot under its lock; each entry is cut to its length afterwards.
// Writers: main at start-up, the timer thread, web workers (login, settings).
void status_update(const std::function<void(status_cache&)>& change);

// The administration refresh window: 0 closed; the console's uptime query sets 1, the timer
// counts it up once a pass and closes it. Written without a lock: a lost update only moves the
// close by a pass.
extern std::atomic<int> g_refresh_window;

// "%02dh %02dm %02ds\n" below one day, else "%dd %02dh %02dm %02ds\n".
std::string format_uptime(long seconds);
// The system uptime as format_uptime gives it, and its whole seconds in `seconds`. When the file
// cannot be read, the text of the last reading ("Unavailable" before the first) and `seconds`
// untouched.
std::string read_uptime(long& seconds, const char* path = kUptimePath);
