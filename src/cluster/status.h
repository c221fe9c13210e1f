// The status exchange (type 004): the request, this gateway's own reply, the master's reports
// on its peers, the parser that stores any of them into the peer table, and the gateway's own
// Wi-Fi state with its two list encodings (channels, tag 022; transmit powers, tag 023).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cluster/peers.h"

inline constexpr int kTypeStatus = 4;
inline constexpr const char* kDaemonVersion = "1.0.22";
inline constexpr const char* kUnknownValue = "Unknow";
inline constexpr int kTagUnknown = 99;
inline constexpr std::size_t kOwnValueMaxChars = 127;   // the own reply's work area
inline constexpr std::size_t kPeerValueMaxChars = 511;  // the peer status's work area
inline constexpr std::size_t kRadioListMaxChars = 511;  // channel and power list texts

// The values this gateway reports about itself.
struct own_status {
  double points = 0.0;
  std::string mac;
  std::string model;
  std::string wan_ip;
  std::string public_ip;
  std::string dns_text;
  radio_record radio;
  int https_redirect = 0;
  int auto_update = 0;
  int dns_filtering = 0;
  int autostart = 0;
  std::string dns_filter_ip;
  long uptime_s = 0;
  int active_sessions = 0;
  int hotspot_running = 0;
  int idle_timeout = 0;
  int social[kSocialFlagCount] = {};
  std::string custom_whitelist;  // lines after the "#########" line, each ended by LF
  int update_available = 0;
};

// The walled-garden sections present before its "#########" line, and the custom part after it.
void read_walled_garden_sections(const std::string& path, int (&social)[kSocialFlagCount],
                                 std::string& custom);

// The request for the 34 tags every status report carries.
std::string build_status_request();
// This gateway's answer to `request`. When the request asks for the custom whitelist (048) and
// *side is empty, *side receives the whitelist side message (048 and 014).
std::string build_own_status_reply(std::string_view request, const own_status& own,
                                   std::optional<std::string>* side);
// The master's report on one peer, and the peer's custom whitelist. `own_mac` names the master.
std::string build_peer_status_msg(const peer_record& peer, std::string_view own_mac);
std::string build_peer_whitelist_msg(const peer_record& peer);

// Stores a status text into the record of the WAN address it carries (014). Texts about a
// gateway without a record are dropped; one without points only sets the custom whitelist.
// `now` stamps last_seen. Callers hold the controller-link lock.
void parse_status_msg(std::string_view text, peer_table& peers, std::time_t now);

// The list texts of tags 022 and 023. The channel list is nullopt when no radio has channels.
std::optional<std::string> encode_channel_list(const radio_record& radio);
std::string encode_txpower_list(const radio_record& radio);
void decode_channel_list(std::string_view text, radio_record& radio);
void decode_txpower_list(std::string_view text, radio_record& radio);
// The 5 GHz group first, then the 2.4 GHz one, then their current powers.
std::string normalize_txpower_list(std::string_view text);

// Current transmit power text of a wireless device from iwinfo; nullopt when none.
std::optional<std::string> get_iface_txpower(const std::string& device);
// Refreshes `radio` from uci and the wireless tools (iw, iwinfo). `radio_count` receives the
// number of wireless devices the first time (when it is negative).
void refresh_radio_info(radio_record& radio, int& radio_count);

// The WAN address (014) a status text names as its gateway; empty when it names none.
std::string status_gateway(std::string_view text);

// True for status data (class '3') that carries points and names `wan_ip` as its gateway: the
// answer to a status request sent to that gateway.
bool is_status_answer_from(std::string_view text, std::string_view wan_ip);
