// The controller's remote configuration (message 002). Its values reach uci as one argument
// each without a shell, and the files only after they passed their setting's check: a message
// with any value that fails is dropped whole, so a half-applied configuration never happens.
#include "cluster/remote_config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "clients/firewall.h"
#include "clients/list_texts.h"
#include "cluster/controller.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "core/daemon_end.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "uplink/version_check.h"

std::atomic<int> g_wifi_reload_wait_s{kWifiReloadWaitS};
remote_config_files g_remote_config_files;

namespace {

constexpr std::size_t kSsidMaxOctets = 32;
constexpr std::size_t kPskMinChars = 8;
constexpr std::size_t kPskMaxChars = 63;
constexpr std::size_t kPskHexChars = 64;
constexpr std::size_t kNumberMaxDigits = 9;
constexpr int kMaxRadioItems = 16;
constexpr int kTagGuestKey = 21;

// The kind of value a field must hold.
enum class kind {
  any_text,    // printable
  mac,         // the gateway's MAC
  ssid,        // 1 to 32 octets, printable, no ';'
  flag,        // "0" or "1"
  guest_key,   // "0" (open), a WPA2 passphrase or 64 hex digits
  number_list, // digits (or "auto" for a channel) separated by ','
  number,      // digits only
  ipv4,
  ipv4_list,
  whitelist,   // lines of printable text
};

struct field_rule {
  int tag;
  std::size_t width;  // longest value held
  kind what;
};

// Every field the handler reads, with its width (the guest key's takes a 64-digit hex key).
constexpr std::array<field_rule, 27> kFields = {{
    {12, 31, kind::mac},        {14, 31, kind::any_text},   {17, 49, kind::ssid},
    {18, 49, kind::ssid},       {19, 15, kind::flag},       {20, 15, kind::flag},
    {21, 64, kind::guest_key},  {22, 511, kind::number_list}, {23, 511, kind::number_list},
    {34, 15, kind::number},     {27, 15, kind::number},     {28, 31, kind::ipv4},
    {36, 15, kind::number},     {25, 15, kind::number},     {83, 15, kind::any_text},
    {24, 15, kind::number},     {38, 63, kind::ipv4_list},  {40, 15, kind::flag},
    {41, 15, kind::flag},       {42, 15, kind::flag},       {43, 15, kind::flag},
    {44, 15, kind::flag},       {45, 15, kind::flag},       {46, 15, kind::flag},
    {47, 15, kind::flag},       {48, 1023, kind::whitelist}, {26, 15, kind::any_text},
}};

// Configuration lines the message sets, in their order (before the update-now request).
struct config_line {
  int tag;
  const char* key;
};
constexpr std::array<config_line, 5> kConfigLines = {{{34, "autostart"},
                                                      {27, "dns_web_filtering"},
                                                      {28, "dns_web_filter_ip"},
                                                      {36, "max_inactive_time"},
                                                      {25, "auto_update"}}};

bool no_semicolon(std::string_view v) { return v.find(';') == std::string_view::npos; }
bool is_digits(std::string_view v) {
  return !v.empty() && v.size() <= kNumberMaxDigits && is_all_digits(v);
}
bool is_hex(std::string_view v) {
  return v.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Channels or powers, one per radio: digits (a channel may also be "auto") joined by ','.
bool is_radio_number_list(std::string_view v) {
  int items = 0;
  for (std::string_view rest = v;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (!(item == "auto" || is_digits(item)) || ++items > kMaxRadioItems) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

bool value_passes(kind what, std::string_view v) {
  switch (what) {
    case kind::any_text: return is_printable(v);
    case kind::mac: return is_valid_mac(v);
    case kind::ssid:
      return !v.empty() && v.size() <= kSsidMaxOctets && is_printable(v) && no_semicolon(v);
    case kind::flag: return v == "0" || v == "1";
    case kind::guest_key:
      if (v == "0") return true;
      if (v.size() == kPskHexChars) return is_hex(v);
      return v.size() >= kPskMinChars && v.size() <= kPskMaxChars && no_semicolon(v) &&
             std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    case kind::number_list: return is_radio_number_list(v);
    case kind::number: return is_digits(v);
    case kind::ipv4: return is_valid_ipv4(v);
    case kind::ipv4_list: return is_ipv4_list(v);
    case kind::whitelist:
      return std::all_of(v.begin(), v.end(), [](char c) {
        return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
      });
  }
  return false;
}

// The reason quotes the value, but never a key.
std::string with_tag(const char* why, int tag, std::string_view value) {
  if (tag == kTagGuestKey) return strfmt("%s %03d (a key, not shown)", why, tag);
  return strfmt("%s %03d \"%s\"", why, tag, for_log(value.substr(0, 64)).c_str());
}

// A value the message carries, or nullptr when it leaves the setting unchanged.
const std::string* value_of(const remote_config_fields& f, int tag) {
  auto found = f.find(tag);
  return found == f.end() ? nullptr : &found->second;
}

// One uci set; true when it ran.
bool set_option(const std::string& path, std::string_view value) {
  int changed = 0;
  uci_set_if_changed_noshell(path, value, changed);
  return changed != 0;
}

bool apply_wifi(const remote_config_fields& f, int radios) {
  bool changed = false;
  const std::array<std::pair<int, const char*>, 4> per_radio = {{
      {17, "wireless.default_radio%d.ssid"},
      {18, "wireless.guest%d.ssid"},
      {19, "wireless.default_radio%d.disabled"},
      {20, "wireless.guest%d.disabled"},
  }};
  for (const auto& [tag, option] : per_radio)
    if (const std::string* v = value_of(f, tag))
      for (int i = 0; i < radios; ++i) changed |= set_option(strfmt(option, i), *v);
  if (const std::string* key = value_of(f, kTagGuestKey)) {
    const bool open = *key == "0";
    if (radios > 0)
      status_update([&](status_cache& s) { s.guest_key = open ? kStatusEmptyKey : *key; });
    for (int i = 0; i < radios; ++i) {
      if (open) {
        if (set_option(strfmt("wireless.guest%d.encryption", i), "none")) {
          uci_delete_noshell(strfmt("wireless.guest%d.key", i));
          changed = true;
        }
      } else {
        int set = 0;
        uci_set_secret_if_changed(strfmt("wireless.guest%d.key", i), *key, set);
        changed |= set != 0;
        changed |= set_option(strfmt("wireless.guest%d.encryption", i), "psk2");
      }
    }
  }
  // The lists are not held to the number of radios: item j goes to radio j.
  for (const auto& [tag, option] : {std::pair{22, "wireless.radio%d.channel"},
                                    std::pair{23, "wireless.radio%d.txpower"}})
    if (const std::string* v = value_of(f, tag)) {
      const std::vector<std::string> items = vctrl_str_split(*v, ',');
      for (std::size_t j = 0; j < items.size(); ++j)
        changed |= set_option(strfmt(option, static_cast<int>(j)), items[j]);
    }
  return changed;
}

void set_config_line(int tag, const char* key, const std::string& value) {
  if (!config_file_set_value(g_remote_config_files.config, key, value))
    log_msg(kLogError, kTagController, 0, 0, "remote configuration: %s (%03d) not saved", key, tag);
}

// The DNS filter line follows the file just written, so that a message carrying only the filter
// address or only the switch leaves the DNS server as the configuration says.
void write_dns_filter_line() {
  std::optional<std::string> text = read_file(g_remote_config_files.config);
  std::optional<hs_config> saved = text ? parse_config_text(*text) : std::nullopt;
  if (!saved) return;
  dnsmasq_conf_set("server=", dns_filter_server_line(*saved), g_remote_config_files.dnsmasq_conf);
}

// An update the controller asks for: the daemon ends and the supervisor flashes the newer
// firmware. Nothing happens unless an update was announced and the server offers a newer one.
void update_now() {
  if (status_get().update_available == 0) return;
  const std::optional<std::string> latest = fetch_latest_fw_version();
  if (!latest || version_compare(kVersion, *latest) != -1) return;
  log_msg(kLogInfo, kTagController, 0, 0, "remote configuration: updating to %s", latest->c_str());
  hs_stop_if_running();
  end_daemon_now(0);
}

void restart_machine() {
  hs_stop_if_running();
  sync();
  execute_command("reboot");
}

bool apply_dns_servers(const std::string& servers) {
  if (!set_option("dhcp.lan.dhcp_option", "6," + servers)) return false;
  set_option("dhcp.lan.ra_management", "1");
  uci_commit("dhcp");
  return true;
}

void apply_walled_garden(const remote_config_fields& f) {
  std::vector<int> shown;
  bool any = false;
  for (const walled_garden_service& service : walled_garden_services()) {
    const std::string* v = value_of(f, service.tag);
    if (!v) continue;
    any = true;
    if (*v != "0") shown.push_back(service.tag);
  }
  const std::string& path = g_remote_config_files.whitelist;
  if (any && whitelist_set_head(path, walled_garden_service_head(shown))) load_whitelist_text(path);
  if (const std::string* custom = value_of(f, kTagCustomWhitelist))
    if (whitelist_set_tail(path, *custom)) load_whitelist_text(path);
}

// Passes a message for another gateway on when this gateway is the master and knows it.
void relay(const std::string& gateway, std::string_view frame) {
  std::string peer_ip;
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (am_i_master() != 1) return;
    if (peer_record* peer = peer_find_mac(gateway)) peer_ip = peer->ip;
  }
  if (peer_ip.empty()) return;
  log_msg(kLogInfo, kTagController, 0, 0, "remote configuration for %s passed on to %s",
          gateway.c_str(), peer_ip.c_str());
  lan_send_to_gateway(peer_ip, std::string(frame));
}

}  // namespace

std::optional<remote_config_fields> read_remote_config(std::string_view frame, std::string& why) {
  if (!frame_is_valid(frame) || frame_type(frame) != kTypeRemoteConfig) {
    why = "not a whole frame";
    return std::nullopt;
  }
  std::vector<int> tags;
  for (const field_rule& rule : kFields) tags.push_back(rule.tag);
  std::vector<int> cut;
  remote_config_fields f = frame_read_fields(frame, kTypeRemoteConfig, tags, &cut);
  if (!cut.empty()) {
    why = with_tag("a value too long in", cut.front(), f[cut.front()]);
    return std::nullopt;
  }
  for (const field_rule& rule : kFields) {
    auto found = f.find(rule.tag);
    if (found == f.end()) continue;
    if (found->second == kFieldUnchanged) {
      f.erase(found);
      continue;
    }
    if (found->second.size() > rule.width) {
      why = with_tag("a value too long in", rule.tag, found->second);
      return std::nullopt;
    }
    if (!value_passes(rule.what, found->second)) {
      why = with_tag("a value of the wrong kind in", rule.tag, found->second);
      return std::nullopt;
    }
  }
  if (!f.count(kTagTargetGateway)) {
    why = "no gateway named";
    return std::nullopt;
  }
  return f;
}

void wifi_reload() {
  uci_commit("wireless");
  execute_command("wifi > /dev/null 2>&1");
  std::this_thread::sleep_for(std::chrono::seconds(g_wifi_reload_wait_s.load()));
  radio_record radio;
  {
    std::lock_guard lock(g_vctrl_mutex);
    radio = g_radio;
  }
  int known_count = 0;  // the link's count of radios stays as it is
  refresh_radio_info(radio, known_count);
  std::lock_guard lock(g_vctrl_mutex);
  g_radio = radio;
}

void apply_remote_config(std::string_view frame) {
  std::string why;
  const std::optional<remote_config_fields> checked = read_remote_config(frame, why);
  if (!checked) {
    log_msg(kLogError, kTagController, 0, 0, "remote configuration dropped: %s", why.c_str());
    return;
  }
  const remote_config_fields& f = *checked;
  const std::string& gateway = f.at(kTagTargetGateway);
  if (gateway != current_identity().own_mac) return relay(gateway, frame);

  std::lock_guard settings(g_settings_mutex);
  g_settings_received = 0;
  int radios;
  {
    std::lock_guard lock(g_vctrl_mutex);
    radios = g_radio_count;
  }
  const bool wifi_changed = apply_wifi(f, radios);
  for (const config_line& line : kConfigLines)
    if (const std::string* v = value_of(f, line.tag)) set_config_line(line.tag, line.key, *v);
  if (value_of(f, 27) || value_of(f, 28)) write_dns_filter_line();
  if (const std::string* v = value_of(f, 83); v && *v == "1") update_now();
  if (const std::string* v = value_of(f, 24)) set_config_line(24, "enabled_https_redir", *v);
  bool dhcp_changed = false;
  if (const std::string* v = value_of(f, 38)) dhcp_changed = apply_dns_servers(*v);
  apply_walled_garden(f);
  if (wifi_changed) wifi_reload();
  const std::string* reboot = value_of(f, 26);
  // One restart serves both: the reboot asked for and the one a DHCP change needs.
  if ((reboot && *reboot != "0") || dhcp_changed) restart_machine();
  g_settings_received = 1;
}
