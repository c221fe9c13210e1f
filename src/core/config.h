// The configuration record and its INI file.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kConfigPath = "/etc/varnholtconfig.ini";
inline constexpr const char* kConfigSection = "configuration";
inline constexpr unsigned kConfigFileMode = 0600;
// The walled-garden list: the daemon takes its address lines, the DNS server its names.
inline constexpr const char* kWhitelistPath = "/etc/whitelist.txt";

// Settings that stand for outside endpoints and built-in texts (the deployment's values).
inline constexpr const char* kDefaultLoginUrl = "http://login.varnholt.net/login";
inline constexpr const char* kLegacyLoginHost = "hotspot.zelkora.com";
// Host name under which clients reach the portal, answered locally by the DNS server, and the
// one older firmware answered.
inline constexpr const char* kPortalHostName = "hotspot.varnholt.net";
inline constexpr const char* kLegacyPortalHostName = "hotspot.zelkora.com";
inline constexpr const char* kDefaultRadiusServer = "192.0.2.10";
inline constexpr const char* kDefaultRadiusServer2 = "192.0.2.11";
inline constexpr const char* kDefaultApiKey = "NOKEY";
// The key the login page presents to the portal API in its "SECRET-KEY" header.
inline constexpr const char* kDefaultPortalApiKey = "a3e5c7b1-6f4a-4e2b-9c0d-b8e6a4f2c1d3";
inline constexpr const char* kDefaultControllerHost = "controller.varnholt.net";
inline constexpr const char* kDefaultApiUrl = "http://api.varnholt.net";

// How long the radios are given to come up after a Wi-Fi reload (the wifi_reload_wait key).
inline constexpr int kWifiReloadWaitS = 15;
// The timer pass of the update check soon after boot (the first_update_check_tick key).
inline constexpr int kFirstUpdateCheckTick = 300;

// One field per key of the file, in file order; texts are the record's own copies.
struct hs_config {
  std::string gw_id;
  std::string hotspot_srv_addr;
  std::string gw_inteface;
  std::string gw_addr;
  std::string speed_limit;
  std::string max_inactive_time;
  int is_service = 0;
  int auth_encr = 0;
  int interval = 0;
  int autostart = 0;
  int http_port = 0;
  int ssl_port = 0;
  int enc_login = 0;
  int hs_login = 0;
  int rad_authport = 0;
  int rad_acctport = 0;
  int rad_coaport = 0;
  std::string rad_secret;
  std::string rad_server2;
  std::string rad_server;
  int rad_timeout = 0;
  int rad_msgauth_required = 0;  // 1: Access replies without a Message-Authenticator are refused
  int is_radius = 0;
  std::string web_folder;
  std::string dns_server;
  int enabled_https_redir = 0;
  int dns_web_filtering = 0;
  std::string dns_web_filter_ip;
  int auto_update = 0;
  int ip_based_auth = 0;
  std::string api_key;
  std::string controller_addr;
  std::string controller_port;
  int master_slave = 0;
  std::string api_net_plan;
  std::string api_net_plan_name;
  std::string api_url;
  int api_show_connect = 0;
  std::string portal_api_key;
  int wifi_reload_wait = kWifiReloadWaitS;
  int first_update_check_tick = kFirstUpdateCheckTick;
};

// The record every thread reads. Written by load_config only (main at start-up, the
// administration setter, the remote configuration); replaced in one store, and a replaced record
// is kept alive for the rest of the run so a reader never sees it go. No lock.
extern std::atomic<const hs_config*> g_config;

// Serialises each whole change of the stored settings (this file, the walled-garden list, the
// Wi-Fi and DHCP options) between an administrator's save and a remote configuration. Taken
// before any other lock of the daemon.
extern std::mutex g_settings_mutex;

// The record built from nothing but the built-in defaults.
hs_config config_defaults();

// Loads the file into a new record and publishes it in g_config. A file that cannot be read
// changes nothing (logged) and returns false.
bool load_config(const std::string& path = kConfigPath);

// The "server=" line of the DNS server's configuration: the filtering server when filtering is
// on and `dns_web_filter_ip` is an IPv4 address, else the built-in server commented out (a
// filter address that is not an address is logged).
std::string dns_filter_server_line(const hs_config& config);

// Parses INI text into a record (missing keys take their defaults, empty values read as empty
// text or 0); nullopt when iniparser refuses the text (a syntax error, a line over its limit).
std::optional<hs_config> parse_config_text(std::string_view text);

// Rewrites the line of `key` in the file at `path` with `value`, keeping every other line as it
// is; a key the file lacks is added to its section. The value is quoted when it needs to be to
// read back the same. The file is replaced atomically, with kConfigFileMode. Returns false when
// nothing was written.
bool config_file_set_value(const std::string& path, std::string_view key, std::string_view value);
