// The walled-garden list as remote configuration rewrites it: the service sections before its
// "#########" line and the custom part after it.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "cluster/remote_config.h"
#include "core/log.h"
#include "core/strutil.h"

extern const char* const kWalledGardenServicesText;

namespace {

// The 002 and status tags of the services, in the order their sections are written.
constexpr std::array<std::pair<int, const char*>, 8> kServiceTags = {{{40, "#FACEBOOK"},
                                                                      {43, "#GOOGLE"},
                                                                      {44, "#INSTAGRAM"},
                                                                      {41, "#LINKEDIN"},
                                                                      {47, "#PAYPAL"},
                                                                      {42, "#TWITTER"},
                                                                      {45, "#VKONTAKTE"},
                                                                      {46, "#YOUTUBE"}}};

// The lines of `text` without their line feeds; a last line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    lines.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

bool is_custom_marker(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == kWhitelistCustomMarker;
}

// Replaces one side of the first marker line with `text`; `head` tells which.
bool whitelist_set_part(const std::string& path, std::string_view text, bool head) {
  const std::optional<std::string> old_text = read_file(path);
  struct stat st {};
  if (!old_text || stat(path.c_str(), &st) != 0) {
    log_msg(kLogError, kTagController, 0, 0, "walled garden: cannot read %s, left as it is",
            path.c_str());
    return false;
  }
  const std::vector<std::string_view> lines = lines_of(*old_text);
  const auto marker = std::find_if(lines.begin(), lines.end(), is_custom_marker);
  std::string kept;
  if (head) {
    for (auto line = marker == lines.end() ? marker : marker + 1; line != lines.end(); ++line)
      (kept += *line) += '\n';
  } else {
    for (auto line = lines.begin(); line != marker; ++line) (kept += *line) += '\n';
  }
  const std::string marker_line = std::string(kWhitelistCustomMarker) + "\n";
  const std::string out = head ? std::string(text) + marker_line + kept
                               : kept + marker_line + std::string(text);
  if (out.size() > kWhitelistMaxBytes) {
    log_msg(kLogError, kTagController, 0, 0,
            "walled garden: %zu bytes would pass the %zu of the list, %s left as it is",
            out.size(), kWhitelistMaxBytes, path.c_str());
    return false;
  }
  return write_file_atomic(path, out, st.st_mode & 07777);
}

std::vector<walled_garden_service> parse_services() {
  std::vector<walled_garden_service> services;
  for (const auto& [tag, marker] : kServiceTags) services.push_back({tag, marker, {}});
  walled_garden_service* current = nullptr;
  for (std::string_view line : lines_of(kWalledGardenServicesText)) {
    if (line.empty()) {
      current = nullptr;
    } else if (line.front() == '#') {
      auto found = std::find_if(services.begin(), services.end(),
                                [&](const walled_garden_service& s) { return s.marker == line; });
      current = found == services.end() ? nullptr : &*found;
    } else if (current) {
      current->patterns.emplace_back(line);
    }
  }
  return services;
}

}  // namespace

bool whitelist_set_head(const std::string& path, std::string_view text) {
  return whitelist_set_part(path, text, true);
}

bool whitelist_set_tail(const std::string& path, std::string_view text) {
  return whitelist_set_part(path, text, false);
}

const std::vector<walled_garden_service>& walled_garden_services() {
  static const std::vector<walled_garden_service> services = parse_services();
  return services;
}

std::string walled_garden_service_marker(int tag) {
  for (const auto& [service_tag, marker] : kServiceTags)
    if (service_tag == tag) return marker;
  return {};
}

std::string walled_garden_service_head(const std::vector<int>& tags) {
  std::string head;
  for (const walled_garden_service& service : walled_garden_services()) {
    if (std::find(tags.begin(), tags.end(), service.tag) == tags.end()) continue;
    head += service.marker + "\n";
    for (const std::string& pattern : service.patterns) head += pattern + "\n";
    head += "\n";
  }
  head += std::string("#VARNHOLT\n") + kCloudLoginDomainPattern + "\n" +
          kCloudServicesDomainPattern + "\n";
  return head;
}
