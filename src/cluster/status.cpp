#include "cluster/status.h"

#include <array>
#include <cstdlib>
#include <fstream>

#include "cluster/frame.h"
#include "cluster/remote_config.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "uplink/queries.h"

namespace {

// The tags of the status request, in their order.
constexpr std::array<int, 34> kRequestTags = {11, 12, 13, 14, 22, 23, 17, 19, 18, 20, 21, 29,
                                              30, 33, 34, 35, 36, 37, 38, 40, 41, 42, 43, 44,
                                              45, 46, 47, 48, 81, 82, 24, 27, 28, 25};
constexpr std::size_t kCustomWhitelistMaxChars = kPeerCustomWhitelistBytes - 1;
constexpr int kFirstSocialTag = 40;
constexpr int kFirst5GhzChannel = 30;

constexpr const char* kListPhysCommand =
    "ls -l /sys/class/ieee80211 |  awk '{print $9}' | grep -o 'phy.*'";
constexpr const char* kChannelsCommand =
    "iw phy %s info | grep -v 'radar detection\\|no IR' | grep -E 'MHz' | grep -E '[*]' | "
    "grep -E 'dBm' | awk -F[][] '{print $1 $2}' | awk '{print $4}'";
constexpr const char* kPowersCommand =
    "iw phy %s info | grep -v 'radar detection' | grep -E 'MHz' | grep -E '[*]' | grep -E 'dBm' | "
    "awk -F[][] '{print $3}' | awk '{gsub(/[(]/,\"\"); print $1}'";

int to_int(const std::string& text) { return std::atoi(text.c_str()); }

std::string cut(std::string_view text, std::size_t max_chars) {
  return std::string(text.substr(0, max_chars));
}

// Band marker digit of a radio from its first channel: '2' below channel 30, else '5'.
char band_digit(const radio_record& radio, int r) {
  return to_int(radio.channels[r][0]) < kFirst5GhzChannel ? '2' : '5';
}

// Appends `entry` while the list stays within `limit`; false once it no longer fits.
bool append_entry(std::string& list, std::string_view entry,
                  std::size_t limit = kRadioListMaxChars) {
  if (list.size() + entry.size() > limit) return false;
  list += entry;
  return true;
}

// The number between `at` and the next '<'; nullopt when no '<' follows.
std::optional<int> number_before_marker(std::string_view text, std::size_t at) {
  std::size_t end = text.find('<', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::atoi(std::string(text.substr(at, end - at)).c_str());
}

// The numbers ended by ',' from `at` up to the next '<', into the radio's power slots.
void read_power_group(std::string_view text, std::size_t at, int* powers) {
  int slot = 0;
  std::string number;
  for (std::size_t i = at; i < text.size() && text[i] != '<'; ++i) {
    if (text[i] != ',') {
      number += text[i];
      continue;
    }
    if (slot < kRadioChannelsMax) powers[slot++] = std::atoi(number.c_str());
    number.clear();
  }
}

// The characters after the first `marker` up to the next '<'; empty when there is none.
std::string_view after_marker(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  at += marker.size();
  return text.substr(at, text.find('<', at) - at);
}

}  // namespace

void read_walled_garden_sections(const std::string& path, int (&social)[kSocialFlagCount],
                                 std::string& custom) {
  for (int& flag : social) flag = 0;
  custom.clear();
  std::ifstream in(path);
  std::string line;
  bool in_custom = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_custom) {
      if (custom.size() + line.size() + 1 > kCustomWhitelistMaxChars) break;
      custom += line;
      custom += '\n';
      continue;
    }
    if (line == kWhitelistCustomMarker) {
      in_custom = true;
      continue;
    }
    for (int i = 0; i < kSocialFlagCount; ++i)
      if (line == walled_garden_service_marker(kFirstSocialTag + i)) social[i] = 1;
  }
}

std::string build_status_request() {
  frame_builder request(kClassRequest, kTypeStatus);
  for (int tag : kRequestTags) request.tag(tag);
  return request.finish();
}

std::string build_own_status_reply(std::string_view request, const own_status& own,
                                   std::optional<std::string>* side) {
  if (request.size() < kFrameMinBytes || request[0] != kFrameSoh || request[2] != kFrameEnq ||
      request[6] != kFrameStx) {
    return std::string{kFrameSoh, kClassData, kFrameEnq, '0', '0', '0',
                       kFrameEot, kFrameEtx, kFrameEot};
  }
  frame_builder reply(kClassData, field_read3(request, 2));
  auto value = [&](int tag, std::string_view text) { reply.field(tag, cut(text, kOwnValueMaxChars)); };
  int type = 0;
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (request[i] == kFrameEnq) {
      type = field_read3(request, i);
      continue;
    }
    if (request[i] != kFrameTab || type != kTypeStatus) continue;
    int tag = field_read3(request, i);
    switch (tag) {
      case 11: reply.field_double(11, "%lf", own.points); break;
      case 12: value(12, own.mac); break;
      case 13: value(13, own.model); break;
      case 14: value(14, own.wan_ip); break;
      case 17: value(17, own.radio.ssid); break;
      case 18: value(18, own.radio.guest_ssid); break;
      case 21: value(21, own.radio.guest_key); break;
      case 19: reply.field(19, own.radio.wifi_disabled); break;
      case 20: reply.field(20, own.radio.guest_disabled); break;
      case 22:
        if (auto channels = encode_channel_list(own.radio)) value(22, *channels);
        break;
      case 23: value(23, encode_txpower_list(own.radio)); break;
      case 24: reply.field(24, own.https_redirect); break;
      case 25: reply.field(25, own.auto_update); break;
      case 27: reply.field(27, own.dns_filtering); break;
      case 34: reply.field(34, own.autostart); break;
      case 28: value(28, own.dns_filter_ip); break;
      case 29: value(29, own.public_ip); break;
      case 30: reply.field(30, static_cast<int>(own.uptime_s)); break;
      case 33: reply.field(33, own.active_sessions); break;
      case 35: reply.field(35, own.hotspot_running); break;
      case 36: reply.field(36, own.idle_timeout); break;
      case 38: value(38, own.dns_text); break;
      case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
        reply.field(tag, own.social[tag - kFirstSocialTag]);
        break;
      case 81: reply.field(81, kDaemonVersion); break;
      case 82: reply.field(82, own.update_available); break;
      case kTagCustomWhitelist:
        reply.field(kTagUnknown, kUnknownValue);
        if (side && !*side) {
          *side = frame_builder(kClassData, kTypeStatus)
                      .field(kTagCustomWhitelist, own.custom_whitelist)
                      .field(14, own.wan_ip)
                      .finish();
        }
        break;
      default: reply.field(kTagUnknown, kUnknownValue); break;
    }
    i += 3;  // the tag's digits
  }
  return reply.finish();
}

std::string build_peer_status_msg(const peer_record& peer, std::string_view own_mac) {
  frame_builder msg(kClassData, kTypeStatus);
  auto value = [&](int tag, std::string_view text) { msg.field(tag, cut(text, kPeerValueMaxChars)); };
  msg.field_double(11, "%lf", peer.points);
  value(12, peer.mac);
  value(13, peer.model);
  value(14, peer.ip);
  msg.field(15, peer.answered);
  msg.field(16, peer.is_master);
  value(10, own_mac);
  if (auto channels = encode_channel_list(peer.radio)) value(22, *channels);
  value(23, encode_txpower_list(peer.radio));
  value(17, peer.radio.ssid);
  msg.field(19, peer.radio.wifi_disabled);
  value(18, peer.radio.guest_ssid);
  msg.field(20, peer.radio.guest_disabled);
  value(21, peer.radio.guest_key);
  value(29, peer.public_ip);
  value(30, peer.uptime);
  msg.field(33, peer.active_sessions);
  msg.field(34, peer.autostart);
  msg.field(35, peer.hotspot_running);
  msg.field(36, peer.idle_timeout);
  value(38, peer.dns_servers);
  for (int tag : {40, 43, 44, 41, 47, 42, 45, 46}) msg.field(tag, peer.social[tag - kFirstSocialTag]);
  value(81, peer.version);
  msg.field(24, peer.https_redirect);
  msg.field(27, peer.dns_filtering);
  value(28, peer.dns_filter_ip);
  msg.field(25, peer.auto_update);
  msg.field(82, peer.update_available);
  return msg.finish();
}

std::string build_peer_whitelist_msg(const peer_record& peer) {
  return frame_builder(kClassData, kTypeStatus)
      .field(12, peer.mac)
      .field(kTagCustomWhitelist, peer.custom_whitelist)
      .finish();
}

void parse_status_msg(std::string_view text, peer_table& peers, std::time_t now) {
  if (!frame_is_valid(text) || frame_type(text) != kTypeStatus) return;
  static constexpr std::array<int, 33> kStoredTags = {
      11, 12, 13, 14, 22, 23, 17, 19, 18, 20, 21, 29, 30, 33, 34, 35, 36,
      38, 40, 41, 42, 43, 44, 45, 46, 47, 48, 81, 82, 24, 27, 28, 25};
  std::map<int, std::string> f = frame_read_fields(text, kTypeStatus, kStoredTags);
  auto text_of = [&f](int tag) -> const std::string& {
    static const std::string empty;
    auto it = f.find(tag);
    return it == f.end() ? empty : it->second;
  };
  const std::string& points = text_of(11);
  const std::string& mac = text_of(12);
  const std::string& ip = text_of(14);

  if (!points.empty() && !mac.empty()) {
    for (peer_record& other : peers.records()) {
      if (other.mac != mac || other.ip == ip) continue;
      // The gateway moved to another address: its old record no longer describes anyone.
      other.points = 0.0;
      other.mac.clear();
      other.uptime.clear();
      other.public_ip.clear();
      other.dns_servers.clear();
      other.version.clear();
      other.active_sessions = other.autostart = other.hotspot_running = other.idle_timeout = 0;
      for (int& flag : other.social) flag = 0;
      other.update_available = other.https_redirect = other.dns_filtering = other.auto_update = 0;
      break;
    }
  }
  peer_record* peer = peers.find_ip(ip);
  if (!peer) return;
  if (!points.empty()) {
    peer->points = std::atof(points.c_str());
    peer->mac = fit_field(mac, kPeerMacBytes);
    peer->model = fit_field(text_of(13), kPeerModelBytes);
    decode_channel_list(text_of(22), peer->radio);
    decode_txpower_list(text_of(23), peer->radio);
    peer->radio.ssid = fit_field(text_of(17), kSsidBytes);
    peer->radio.wifi_disabled = to_int(text_of(19));
    peer->radio.guest_ssid = fit_field(text_of(18), kSsidBytes);
    peer->radio.guest_disabled = to_int(text_of(20));
    peer->radio.guest_key = fit_field(text_of(21), kGuestKeyBytes);
    peer->uptime = fit_field(text_of(30), kPeerUptimeBytes);
    peer->public_ip = fit_field(text_of(29), kPeerPublicIpBytes);
    peer->active_sessions = to_int(text_of(33));
    peer->autostart = to_int(text_of(34));
    peer->hotspot_running = to_int(text_of(35));
    peer->idle_timeout = to_int(text_of(36));
    peer->dns_servers = fit_field(text_of(38), kPeerDnsServersBytes);
    for (int i = 0; i < kSocialFlagCount; ++i) peer->social[i] = to_int(text_of(kFirstSocialTag + i));
    peer->update_available = to_int(text_of(82));
    peer->version = fit_field(text_of(81), kPeerVersionBytes);
    peer->https_redirect = to_int(text_of(24));
    peer->dns_filtering = to_int(text_of(27));
    peer->dns_filter_ip = fit_field(text_of(28), kPeerDnsFilterIpBytes);
    peer->auto_update = to_int(text_of(25));
    peer->last_seen = now;
  }
  const std::string& custom = text_of(kTagCustomWhitelist);
  if (!custom.empty()) peer->custom_whitelist = fit_field(custom, kPeerCustomWhitelistBytes);
}

std::optional<std::string> encode_channel_list(const radio_record& radio) {
  std::string list;
  bool full = false;
  for (int r = 0; r < kRadioCount && !full; ++r) {
    if (radio.channels[r][0].empty()) continue;
    full = !append_entry(list, band_digit(radio, r) == '2' ? "<2>" : "<5>");
    for (int c = 0; c < kRadioChannelsMax && !full; ++c) {
      if (radio.channels[r][c].empty()) continue;
      full = !append_entry(list, radio.channels[r][c] + ",");
    }
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::string encode_txpower_list(const radio_record& radio) {
  char band[kRadioCount] = {'0', '0', '0'};
  for (int r = 0; r < kRadioCount; ++r)
    if (radio.max_power[r][0] > 0) band[r] = band_digit(radio, r);
  // The three current-power groups always close the list: the maximum powers are cut first.
  std::string current;
  for (int r = 0; r < kRadioCount; ++r)
    current += strfmt("<TX%c>%d", band[r], radio.tx_power[r] > 0 ? radio.tx_power[r] : 0);
  const std::size_t limit = kRadioListMaxChars - current.size();
  std::string groups;
  bool full = false;
  for (int r = 0; r < kRadioCount && !full; ++r) {
    if (band[r] != '0') full = !append_entry(groups, band[r] == '2' ? "<2>" : "<5>", limit);
    for (int c = 0; c < kRadioChannelsMax && !full; ++c) {
      if (radio.max_power[r][c] <= 0) continue;
      full = !append_entry(groups, std::to_string(radio.max_power[r][c]) + ",", limit);
    }
  }
  return groups + current;
}

void decode_channel_list(std::string_view text, radio_record& radio) {
  for (int r = 0; r < kRadioCount; ++r) {
    for (int c = 0; c < kRadioChannelsMax; ++c) {
      radio.channels[r][c].clear();
      radio.max_power[r][c] = 0;
    }
  }
  radio.ssid.clear();
  radio.guest_ssid.clear();
  radio.guest_key.clear();
  radio.wifi_disabled = 1;
  radio.guest_disabled = 1;
  int group = -1, slot = 0;
  std::string channel;
  bool in_marker = false;
  for (char c : text) {
    if (c == '<') {
      in_marker = true;
    } else if (c == '>') {
      in_marker = false;
      ++group;
      slot = 0;
      channel.clear();
    } else if (in_marker) {
      continue;
    } else if (c == ',') {
      if (group >= 0 && group < kRadioCount && slot < kRadioChannelsMax)
        radio.channels[group][slot++] = channel;
      channel.clear();
    } else if (channel.size() < kChannelTextBytes - 1) {
      channel += c;
    }
  }
}

std::string normalize_txpower_list(std::string_view text) {
  std::string_view after_first_marker = text.size() > 3 ? text.substr(3) : std::string_view();
  return "<5>" + std::string(after_marker(text, "<5>")) + "<2>" +
         std::string(after_first_marker.substr(0, after_first_marker.find('<'))) + "<TX5>" +
         std::string(after_marker(text, "<TX5>")) + "<TX2>" +
         std::string(after_marker(text, "<TX2>")) + "<TX0>0<0>";
}

void decode_txpower_list(std::string_view given, radio_record& radio) {
  std::string normalized;
  std::string_view text = given;
  if (given.find("<5>") != std::string_view::npos) {
    normalized = normalize_txpower_list(given);
    text = normalized;
  }
  // Maximum powers: the first "<2>" or "<5>" group is radio 0's, each later "<2>" group the next.
  int radio_index = 0;
  std::size_t first = std::min(text.find("<2>"), text.find("<5>"));
  if (first != std::string_view::npos) {
    read_power_group(text, first + 3, radio.max_power[radio_index++]);
    for (std::size_t at = text.find("<2>", first + 3);
         at != std::string_view::npos && radio_index < kRadioCount;
         at = text.find("<2>", at + 3))
      read_power_group(text, at + 3, radio.max_power[radio_index++]);
  }
  // Current powers: the "<TX2>" and "<TX5>" markers in text order give radios 0, 1 and 2.
  radio_index = 0;
  for (std::size_t at = text.find("<TX"); at != std::string_view::npos && radio_index < kRadioCount;
       at = text.find("<TX", at + 3)) {
    if (at + 5 > text.size() || (text[at + 3] != '2' && text[at + 3] != '5') || text[at + 4] != '>')
      continue;
    if (auto power = number_before_marker(text, at + 5)) radio.tx_power[radio_index] = *power;
    ++radio_index;
  }
}

std::optional<std::string> get_iface_txpower(const std::string& device) {
  auto lines = command_lines("iwinfo " + shell_quote(device) + " info");
  if (!lines) return std::nullopt;
  std::optional<std::string> power;
  for (const std::string& line : *lines) {
    if (line.find("Tx-Power:") == std::string::npos) continue;
    auto words = split_tokens(line, " \t");
    if (words.size() >= 2) power = std::string(words[1]);
  }
  return power;
}

void refresh_radio_info(radio_record& radio, int& radio_count) {
  for (int r = 0; r < kRadioCount; ++r) {
    for (int c = 0; c < kRadioChannelsMax; ++c) {
      radio.channels[r][c].clear();
      radio.max_power[r][c] = 0;
    }
  }
  radio.ssid = fit_field(uci_get("wireless.default_radio0.ssid").value_or(""), kSsidBytes);
  radio.guest_ssid = fit_field(uci_get("wireless.guest0.ssid").value_or(""), kSsidBytes);
  radio.guest_key = fit_field(uci_get("wireless.guest0.key").value_or(""), kGuestKeyBytes);
  if (auto disabled = uci_get("wireless.default_radio0.disabled")) radio.wifi_disabled = to_int(*disabled);
  if (auto disabled = uci_get("wireless.guest0.disabled")) radio.guest_disabled = to_int(*disabled);

  auto phys = command_lines(kListPhysCommand);
  if (!phys) return;
  int found = 0;
  for (const std::string& phy : *phys) {
    if (phy.empty()) continue;
    int r = found++;
    if (r >= kRadioCount) continue;  // counted, not stored
    // Device names come from the kernel's sysfs listing: only a plain "phyN" reaches a command.
    if (phy.find_first_not_of("phy0123456789") != std::string::npos) continue;
    std::string configured = get_radio_channel(r);
    if (configured.empty()) configured = "0";
    auto channels = command_lines(strfmt(kChannelsCommand, phy.c_str()));
    if (!channels) break;
    for (int c = 0; c < kRadioChannelsMax && c < static_cast<int>(channels->size()); ++c) {
      std::string channel = fit_field((*channels)[static_cast<std::size_t>(c)], kChannelTextBytes - 1);
      if (!channel.empty() && channel == configured) channel += '*';
      radio.channels[r][c] = channel;
    }
    auto powers = command_lines(strfmt(kPowersCommand, phy.c_str()));
    if (!powers) break;
    for (int c = 0; c < kRadioChannelsMax && c < static_cast<int>(powers->size()); ++c)
      radio.max_power[r][c] = to_int((*powers)[static_cast<std::size_t>(c)]);
    if (auto power = get_iface_txpower(phy)) radio.tx_power[r] = to_int(*power);
  }
  if (radio_count < 0) radio_count = found;
}

std::string status_gateway(std::string_view text) {
  static constexpr int kGatewayTag[] = {14};
  auto f = frame_read_fields(text, kTypeStatus, kGatewayTag);
  return f[14];
}

bool is_status_answer_from(std::string_view text, std::string_view wan_ip) {
  if (!frame_is_valid(text) || text[1] != kClassData || frame_type(text) != kTypeStatus)
    return false;
  static constexpr int kIdentityTags[] = {11, 14};
  auto f = frame_read_fields(text, kTypeStatus, kIdentityTags);
  return !f[11].empty() && f[14] == wan_ip;
}
