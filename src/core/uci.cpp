// Fronts of the uci settings store and the editor of the DNS server's configuration file.
#include "core/uci.h"

#include <sys/stat.h>

#include <mutex>

#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"

namespace {

constexpr const char* kQuiet = " > /dev/null 2>&1";

int started(int status) { return status == kCommandNotStarted ? 1 : 0; }

// Serialises the read-modify-write of the DNS server file between threads.
std::mutex g_dnsmasq_conf_mutex;

bool dnsmasq_edit(std::string_view key, std::string_view line, const std::string& path,
                  bool strict_order) {
  if (key.empty() || key.find('\n') != std::string_view::npos ||
      key.find('\0') != std::string_view::npos) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "dnsmasq: refused key \"%.*s\"",
            static_cast<int>(key.size()), key.data());
    return false;
  }
  std::string new_line(line);
  if (!new_line.empty() && new_line.back() == '\n') new_line.pop_back();
  if (new_line.find('\n') != std::string::npos || new_line.find('\0') != std::string::npos) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "dnsmasq: refused a line with an inner line feed");
    return false;
  }
  new_line += '\n';

  std::lock_guard<std::mutex> lock(g_dnsmasq_conf_mutex);
  std::optional<std::string> text = read_file(path);
  struct stat st;
  if (!text || stat(path.c_str(), &st) != 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "dnsmasq: cannot read %s", path.c_str());
    return false;
  }
  std::string out;
  bool found = false;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    std::size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string_view current(text->data() + pos, next - pos);
    if (current.find(key) != std::string_view::npos) {
      out += new_line;
      found = true;
    } else {
      out += current;
    }
    pos = next;
  }
  if (!found) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (strict_order) out += "strict-order\n";
    out += new_line;
  }
  return write_file_atomic(path, out, st.st_mode & 07777);
}

}  // namespace

std::optional<std::string> uci_get(std::string_view path) {
  return command_first_line("uci -q get " + shell_quote(path), kUciValueMaxChars);
}

std::string uci_get_lan_dns_option() {
  auto option = uci_get("dhcp.lan.dhcp_option");
  if (!option) return kStatusUnavailable;
  if (option->empty()) return kLanGatewayAddress;
  return *option;
}

bool guest_wifi_is_open() {
  auto encryption =
      command_first_line("uci -q get wireless.guest0.encryption", kGuestEncryptionMaxChars);
  return encryption && *encryption == "none";
}

namespace {

template <typename Set>
int set_if_changed(std::string_view path, std::string_view value, int& changed, Set set) {
  changed = 0;
  std::optional<std::string> current = uci_get(path);
  if (current && !current->empty() && *current == value) return 0;
  if (set(std::string(path) + "=" + std::string(value)) == kCommandNotStarted) return 1;
  changed = 1;
  return 0;
}

}  // namespace

int uci_set_if_changed(std::string_view path, std::string_view value, int& changed) {
  return set_if_changed(path, value, changed, [](const std::string& assignment) {
    return execute_command("uci set " + shell_quote(assignment) + kQuiet);
  });
}

int uci_set_if_changed_noshell(std::string_view path, std::string_view value, int& changed) {
  return set_if_changed(path, value, changed, [](const std::string& assignment) {
    return execute_argv({"uci", "set", assignment});
  });
}

std::string uci_batch_set_line(std::string_view path, std::string_view value) {
  // The batch reads its words as a config file does: the shell's single quotes serve.
  return "set " + std::string(path) + "=" + shell_quote(value) + "\n";
}

int uci_set_secret_if_changed(std::string_view path, std::string_view value, int& changed) {
  changed = 0;
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "uci: refused a value with a line break for %.*s",
            static_cast<int>(path.size()), path.data());
    return 1;
  }
  return set_if_changed(path, value, changed, [&](const std::string&) {
    return current_runner().run_with_input("uci batch" + std::string(kQuiet),
                                           uci_batch_set_line(path, value));
  });
}

int uci_delete_noshell(std::string_view path) {
  return started(execute_argv({"uci", "delete", std::string(path)}));
}

int uci_add_list_if_missing(std::string_view path, std::string_view value, int& changed) {
  changed = 0;
  // "uci get" prints a list's entries joined by blanks.
  std::optional<std::string> entries =
      current_runner().read_output("uci -q get " + shell_quote(path));
  if (!entries) return 1;
  std::string_view listed(*entries);
  if (listed.ends_with('\n')) listed.remove_suffix(1);
  if (listed == value) return 0;
  for (std::string_view entry : split_tokens(listed, " \n"))
    if (entry == value) return 0;
  std::string assignment = std::string(path) + "=" + std::string(value);
  if (execute_command("uci add_list " + shell_quote(assignment) + kQuiet) == kCommandNotStarted)
    return 1;
  changed = 1;
  return 0;
}

int uci_delete(std::string_view path) {
  return started(execute_command("uci delete " + shell_quote(path) + kQuiet));
}

int uci_add_rule(std::string_view config) {
  return started(execute_command("uci add " + shell_quote(config) + " rule" + kQuiet));
}

int uci_commit(std::string_view config) {
  if (config.empty()) return started(execute_command(std::string("uci commit") + kQuiet));
  return started(execute_command("uci commit " + shell_quote(config) + kQuiet));
}

int run_quiet(std::string_view command) {
  return started(execute_command(std::string(command) + kQuiet));
}

bool dnsmasq_conf_set(std::string_view key, std::string_view line, const std::string& path) {
  return dnsmasq_edit(key, line, path, true);
}

bool dnsmasq_conf_set_noorder(std::string_view key, std::string_view line,
                              const std::string& path) {
  return dnsmasq_edit(key, line, path, false);
}
