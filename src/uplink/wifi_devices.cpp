// The radios' channel lists for the administration console.
#include <string>
#include <string_view>
#include <vector>

#include "core/runner.h"
#include "core/strutil.h"
#include "uplink/queries.h"

namespace {

// Radio names go into the iw command unquoted, so only the kernel's own form is taken.
bool is_phy_name(std::string_view name) {
  if (name.size() <= 3 || name.substr(0, 3) != "phy") return false;
  for (char c : name.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

// `text` as the inside of a JSON string.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += strfmt("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// The configured channel of radio<n>, empty when none is configured.
std::string selected_channel(int n) {
  auto channel =
      command_first_line(strfmt("uci -q get wireless.radio%d.channel", n), kRadioChannelMaxChars);
  return channel.value_or("");
}

void append_json_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    out += '"' + json_escaped(items[k]) + '"';
  }
  out += ']';
}

}  // namespace

std::string get_wifi_devices_json() {
  std::string out = "{\"wifi_devices\":[";
  auto radios = command_lines("ls -l /sys/class/ieee80211 |  awk '{print $9}' | grep -o 'phy.*'");
  if (!radios) return out + "]}";

  int position = 0;
  for (const auto& radio : *radios) {
    if (!is_phy_name(radio)) continue;
    // Enabled channel lines of the band list, each printed as "<MHz>*<channel>".
    auto lines = command_lines(
        strfmt("iw phy %s info | grep -v 'radar detection' | grep -E 'MHz' | grep -E '[*]' | "
               "grep -E 'dBm' | awk -F[][] '{print $1 $2}' | awk '{print $2 $1 $4}'",
               radio.c_str()));
    if (!lines) break;

    // A radio that lists no channel still gets its object, so that the console's position of
    // each radio stays the number of its radio section; its band is then unknown.
    std::string band;
    if (!lines->empty()) band = (*lines)[0].starts_with('2') ? "2 GHz" : "5 GHz";
    std::vector<std::string> mhz;
    std::vector<std::string> channels;
    for (const auto& line : *lines) {
      auto pieces = split_tokens(line, "*");
      if (pieces.size() != 2) continue;
      mhz.emplace_back(pieces[0]);
      channels.emplace_back(pieces[1]);
    }

    if (position) out += ',';
    out += "{\"band\":\"" + band + "\",\"mhz\":";
    append_json_list(out, mhz);
    out += ",\"channels\":";
    append_json_list(out, channels);
    out += ",\"selected\":\"" + json_escaped(selected_channel(position)) + "\"}";
    ++position;
  }
  return out + "]}";
}
