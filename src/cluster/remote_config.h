// Remote configuration: the controller's message 002 names one gateway by its MAC and carries
// any of its Wi-Fi options, a few configuration keys, the DNS servers handed to clients, the
// walled-garden sections and custom part, an update-now and a reboot request.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/uci.h"

// The text of a field the message leaves unchanged (also when it is absent).
inline constexpr std::string_view kFieldUnchanged = "*<>*";
// The line between the walled-garden list's service sections and its custom part.
inline constexpr std::string_view kWhitelistCustomMarker = "#########";
// The walled-garden list as the daemon and the console hold it, at most.
inline constexpr std::size_t kWhitelistMaxBytes = 2047;
// The "#VARNHOLT" section: every subdomain of the cloud login service and of the system's own
// cloud services.
inline constexpr const char* kCloudLoginDomainPattern = "*.varnholt.net";
inline constexpr const char* kCloudServicesDomainPattern = "*.varnholt.com";

// Seconds the radios are given after a Wi-Fi reload: the configuration's wifi_reload_wait, set
// by main at start-up.
extern std::atomic<int> g_wifi_reload_wait_s;

// Files the handler writes (tests give their own).
struct remote_config_files {
  std::string config = kConfigPath;
  std::string whitelist = kWhitelistPath;
  std::string dnsmasq_conf = kDnsmasqConfPath;
};
extern remote_config_files g_remote_config_files;

inline constexpr int kTagTargetGateway = 12;

// The settings a 002 carries, by tag; a field the message leaves unchanged is absent.
using remote_config_fields = std::map<int, std::string>;
// Reads a 002 and checks every value against its setting's width and kind (a gateway MAC, an SSID
// of 1 to 32 octets, a flag, a WPA2 key of 8 to 63 printable characters or 64 hex digits,
// numbers, addresses; no control characters, no ';' where Wi-Fi files or the configuration take
// the value). nullopt, with `why` saying what failed, for a message to drop whole. Pure.
std::optional<remote_config_fields> read_remote_config(std::string_view frame, std::string& why);

// Handles a received 002 on the upstream client loop. A message for another gateway is passed on
// by the master to that gateway and ignored elsewhere. A message that is not a whole frame, names
// no gateway, or carries any value too long or not of its setting's kind changes nothing (one log
// line). Otherwise the settings are applied in their fixed order under g_settings_mutex, and
// g_settings_received ends at 1.
void apply_remote_config(std::string_view frame);

// After a Wi-Fi change: commits the wireless options, reloads the radios, gives them
// g_wifi_reload_wait_s and refreshes the link's radio record.
void wifi_reload();

// Rewrites the part of the walled-garden list before (head) or after (tail) its first
// "#########" line with `text`; the other part and the line stay. False, with the file left as it
// is (logged), when it cannot be read or the new list would pass kWhitelistMaxBytes.
bool whitelist_set_head(const std::string& path, std::string_view text);
bool whitelist_set_tail(const std::string& path, std::string_view text);

// One service section of the walled garden: its 002 and status tag, its marker line and its
// domain patterns.
struct walled_garden_service {
  int tag;
  std::string marker;
  std::vector<std::string> patterns;
};
// The services in the order their sections are written.
const std::vector<walled_garden_service>& walled_garden_services();
// The marker line of the service behind `tag` (040 to 047); empty for any other tag.
std::string walled_garden_service_marker(int tag);
// The sections of the services whose tags are in `tags`, in writing order, then the "#VARNHOLT"
// section: the head of the walled-garden list.
std::string walled_garden_service_head(const std::vector<int>& tags);
