// The configuration record, read from the INI file through iniparser, and the file's editor.
#include "core/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <iniparser.h>
}

#include "core/log.h"
#include "core/strutil.h"

namespace {

// iniparser reads lines into a buffer of 1024 bytes and refuses a file with a longer one.
constexpr std::size_t kIniLineMaxChars = 1021;

const hs_config& built_in_record() {
  static const hs_config record = config_defaults();
  return record;
}

// A dictionary that frees itself.
struct dict_holder {
  dictionary* d;
  explicit dict_holder(dictionary* p) : d(p) {}
  dict_holder(const dict_holder&) = delete;
  dict_holder& operator=(const dict_holder&) = delete;
  ~dict_holder() {
    if (d) iniparser_freedict(d);
  }
};

struct record_reader {
  const dictionary* d;
  std::string key_buffer;

  const char* lookup(const char* key) {
    key_buffer = std::string(kConfigSection) + ":" + key;
    return iniparser_getstring(d, key_buffer.c_str(), nullptr);
  }
  void text(std::string& field, const char* key) {
    if (const char* v = lookup(key)) field = v;
  }
  // A C integer literal as iniparser reads it (base 0, reading stops at the first character
  // that does not fit), held to the range of a 32-bit field. An empty value reads as 0; a value
  // that holds no number at all keeps the default, with a line naming the key.
  void integer(int& field, const char* key) {
    const char* v = lookup(key);
    if (!v) return;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 0);
    if (end == v && *v != '\0') {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "configuration: %s = \"%.32s\" is not a number, the default %d is used", key, v,
              field);
      return;
    }
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    field = static_cast<int>(n);
  }
};

hs_config record_from(const dictionary* d) {
  hs_config c = config_defaults();
  record_reader r{d, {}};
  r.text(c.gw_id, "gw_id");
  r.text(c.hotspot_srv_addr, "hotspot_srv_addr");
  r.text(c.gw_inteface, "gw_inteface");
  r.text(c.gw_addr, "gw_addr");
  r.text(c.speed_limit, "speed_limit");
  r.text(c.max_inactive_time, "max_inactive_time");
  r.integer(c.is_service, "is_service");
  r.integer(c.auth_encr, "auth_encr");
  r.integer(c.interval, "interval");
  r.integer(c.autostart, "autostart");
  r.integer(c.http_port, "http_port");
  r.integer(c.ssl_port, "ssl_port");
  r.integer(c.enc_login, "enc_login");
  r.integer(c.hs_login, "hs_login");
  r.integer(c.rad_authport, "rad_authport");
  r.integer(c.rad_acctport, "rad_acctport");
  r.integer(c.rad_coaport, "rad_coaport");
  r.text(c.rad_secret, "rad_secret");
  r.text(c.rad_server2, "rad_server2");
  r.text(c.rad_server, "rad_server");
  r.integer(c.rad_timeout, "rad_timeout");
  r.integer(c.rad_msgauth_required, "rad_msgauth_required");
  r.integer(c.is_radius, "is_radius");
  r.text(c.web_folder, "web_folder");
  r.text(c.dns_server, "dns_server");
  r.integer(c.enabled_https_redir, "enabled_https_redir");
  r.integer(c.dns_web_filtering, "dns_web_filtering");
  r.text(c.dns_web_filter_ip, "dns_web_filter_ip");
  r.integer(c.auto_update, "auto_update");
  r.integer(c.ip_based_auth, "ip_based_auth");
  r.text(c.api_key, "api_key");
  r.text(c.controller_addr, "controller_addr");
  r.text(c.controller_port, "controller_port");
  r.integer(c.master_slave, "master_slave");
  r.text(c.api_net_plan, "api_net_plan");
  r.text(c.api_net_plan_name, "api_net_plan_name");
  r.text(c.api_url, "api_url");
  r.integer(c.api_show_connect, "api_show_connect");
  r.text(c.portal_api_key, "portal_api_key");
  r.integer(c.wifi_reload_wait, "wifi_reload_wait");
  r.integer(c.first_update_check_tick, "first_update_check_tick");
  return c;
}

// The text without the lines iniparser's buffer cannot hold (it would refuse the whole file
// for one of them); each one dropped is logged.
std::string without_long_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    if (line.size() > kIniLineMaxChars)
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "configuration: line %d is longer than %zu characters, skipped", number,
              kIniLineMaxChars);
    else
      (out += line) += '\n';
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// iniparser reads only named files: the text goes to an anonymous memory file, or to a
// temporary file where memory files are missing. Lines too long for it are left out.
dictionary* load_text(std::string_view raw_text) {
  const std::string text = without_long_lines(raw_text);
  int fd = memfd_create("varnholt-config", MFD_CLOEXEC);
  std::string temp_path;
  if (fd < 0) {
    temp_path = "/tmp/varnholt-config.XXXXXX";
    fd = mkostemp(temp_path.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
  }
  const bool ok = write_all(fd, text);
  dictionary* d = nullptr;
  if (ok) {
    std::string name = temp_path.empty() ? "/proc/self/fd/" + std::to_string(fd) : temp_path;
    d = iniparser_load(name.c_str());
  }
  close(fd);
  if (!temp_path.empty()) unlink(temp_path.c_str());
  return d;
}

std::string lower(std::string_view s) {
  std::string out(s);
  str_lower(out);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool key_ok(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The value as the file must hold it to read back unchanged; nullopt when no form does.
std::optional<std::string> ini_value_text(std::string_view value) {
  if (value.find_first_of("\n\r") != std::string_view::npos ||
      value.find('\0') != std::string_view::npos)
    return std::nullopt;
  bool needs_quotes = value.find_first_of(" \t;#\"'") != std::string_view::npos;
  if (!needs_quotes) return std::string(value);
  if (value.find('"') == std::string_view::npos) return "\"" + std::string(value) + "\"";
  if (value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
  return std::nullopt;
}

}  // namespace

std::atomic<const hs_config*> g_config{&built_in_record()};
std::mutex g_settings_mutex;

hs_config config_defaults() {
  hs_config c;
  c.gw_id = "ostrevia_1";
  c.hotspot_srv_addr = kDefaultLoginUrl;
  c.gw_inteface = "br-lan";
  c.gw_addr = "10.200.0.1";
  c.speed_limit = "50";
  c.max_inactive_time = "900";
  c.is_service = 1;
  c.auth_encr = 0;
  c.interval = 5;
  c.autostart = 0;
  c.http_port = 80;
  c.ssl_port = 443;
  c.enc_login = 0;
  c.hs_login = 0;
  c.rad_authport = 1812;
  c.rad_acctport = 1813;
  c.rad_coaport = 3799;
  c.rad_secret = "vorpal";
  c.rad_server2 = kDefaultRadiusServer2;
  c.rad_server = kDefaultRadiusServer;
  c.rad_timeout = 8;
  c.rad_msgauth_required = 0;
  c.is_radius = 0;
  c.web_folder = "Default";
  c.dns_server = "8.8.8.8";
  c.enabled_https_redir = 0;
  c.dns_web_filtering = 0;
  c.dns_web_filter_ip = kDefaultRadiusServer2;
  c.auto_update = 1;
  c.ip_based_auth = 0;
  c.api_key = kDefaultApiKey;
  c.controller_addr = kDefaultControllerHost;
  c.controller_port = "4446";
  c.master_slave = 0;
  c.api_net_plan = "1";
  c.api_net_plan_name = "Unknow Plan";
  c.api_url = kDefaultApiUrl;
  c.api_show_connect = 1;
  c.portal_api_key = kDefaultPortalApiKey;
  return c;
}

std::optional<hs_config> parse_config_text(std::string_view text) {
  dict_holder d(load_text(text));
  if (!d.d) return std::nullopt;
  return record_from(d.d);
}

bool load_config(const std::string& path) {
  const auto text = read_file(path);
  dict_holder d(text ? load_text(*text) : nullptr);
  if (!d.d) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "cannot load the configuration file %s, keeping the settings in force", path.c_str());
    return false;
  }
  // Records are never freed: a thread may still be reading the one this replaces.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::unique_ptr<const hs_config>>;
  std::lock_guard<std::mutex> lock(kept_mutex);
  kept->push_back(std::make_unique<const hs_config>(record_from(d.d)));
  g_config.store(kept->back().get());
  return true;
}

bool config_file_set_value(const std::string& path, std::string_view key, std::string_view value) {
  if (!key_ok(key)) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "configuration: refused key \"%.*s\"",
            static_cast<int>(std::min<std::size_t>(key.size(), 64)), key.data());
    return false;
  }
  std::optional<std::string> value_text = ini_value_text(value);
  std::string new_line = std::string(key) + " = " + value_text.value_or("") + " ;";
  if (!value_text || new_line.size() > kIniLineMaxChars) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "configuration: value of %.*s refused (line feed, both quote kinds or too long)",
            static_cast<int>(key.size()), key.data());
    return false;
  }
  std::optional<std::string> text = read_file(path);
  if (!text) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "configuration: cannot read %s",
            path.c_str());
    return false;
  }

  const std::string wanted_key = lower(key);
  const std::string wanted_section = kConfigSection;
  std::string out;
  std::string section;
  bool replaced = false;
  bool continued = false;  // the previous line ended with "\": this one belongs to it
  std::size_t section_end = std::string::npos;  // where a missing key goes in our section
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    std::size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string_view raw(text->data() + pos, next - pos);
    std::string_view line = trim(raw);
    bool is_continuation = continued;
    continued = !line.empty() && line.back() == '\\';
    pos = next;
    if (!is_continuation && line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = lower(trim(line.substr(1, line.find(']') - 1)));
      out += raw;
      if (section == wanted_section) section_end = out.size();
      continue;
    }
    bool ours = section == wanted_section;
    if (ours && !is_continuation && !line.empty() && line.front() != '#' && line.front() != ';') {
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && lower(trim(line.substr(0, eq))) == wanted_key) {
        // Later lines of the same key win in iniparser, so every one of them is rewritten.
        out += new_line;
        if (raw.ends_with('\n')) out += '\n';
        replaced = true;
        continued = false;
        section_end = out.size();
        continue;
      }
    }
    out += raw;
    if (ours && !line.empty()) section_end = out.size();
  }

  if (!replaced) {
    std::string addition = new_line + "\n";
    if (section_end == std::string::npos) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += "[" + wanted_section + "]\n" + addition;
    } else {
      if (out[section_end - 1] != '\n') addition = "\n" + addition;
      out.insert(section_end, addition);
    }
  }
  // The file holds the RADIUS secret and the API keys: only root reads it, whatever mode the
  // file it replaces had.
  return write_file_atomic(path, out, kConfigFileMode);
}

std::string dns_filter_server_line(const hs_config& config) {
  if (config.dns_web_filtering == 1) {
    if (is_valid_ipv4(config.dns_web_filter_ip)) return "server=" + config.dns_web_filter_ip + "\n";
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "configuration: dns_web_filter_ip \"%s\" is not an address, DNS filtering left off",
            for_log(config.dns_web_filter_ip).c_str());
  }
  return "#server=" + config_defaults().dns_web_filter_ip + "\n";
}
