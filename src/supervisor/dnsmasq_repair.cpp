// Keeps the portal host's answer in the DNS server configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_internal.h"

namespace {

constexpr const char* kStrictOrderLine = "strict-order";
constexpr const char* kGatewayAddress = "10.200.0.1";

std::string address_line(const std::string& host) {
  return "address=/" + host + "/" + kGatewayAddress;
}

// Replaces `path` with `text` through `scratch` and a rename, keeping the file's mode. The
// original stays as it was when anything fails.
bool replace_file(const std::string& path, const std::string& scratch, std::string_view text) {
  struct stat st {};
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(scratch.c_str(), path.c_str()) == 0;
  if (!ok) unlink(scratch.c_str());
  return ok;
}

}  // namespace

dnsmasq_repair fix_dnsmasq_conf(const vwatch_context& ctx) {
  const auto text = read_file(ctx.dnsmasq_conf);
  if (!text) return dnsmasq_repair::not_readable;

  const std::string legacy_line = address_line(ctx.legacy_portal_host);
  const std::string current_line = address_line(ctx.portal_host);
  bool has_legacy = false;
  bool has_current = false;
  bool has_strict_order = false;
  for (std::string_view line : split_tokens(*text, "\n")) {
    if (line == legacy_line) {
      has_legacy = true;
    } else if (line == current_line) {
      has_current = true;
    } else if (line == kStrictOrderLine) {
      has_strict_order = true;
    } else if (line.find("address=") != std::string_view::npos) {
      return dnsmasq_repair::foreign_entry;
    }
  }

  std::string added;
  if (!has_legacy && !has_current) added += current_line + "\n";
  if (!has_strict_order)
    added += std::string(kStrictOrderLine) + "\n#server=" + kDefaultRadiusServer + "\n";
  const bool rename_legacy = has_legacy && !has_current;
  if (added.empty() && !rename_legacy) return dnsmasq_repair::complete;

  std::string repaired = rename_legacy ? str_replace(*text, legacy_line, current_line) : *text;
  if (!added.empty() && !repaired.empty() && repaired.back() != '\n') repaired += '\n';
  repaired += added;
  if (!replace_file(ctx.dnsmasq_conf, ctx.dnsmasq_rewrite, repaired)) {
    vwatch_log(kLogInfo, kVwatchTag, 0, 0, "cannot rewrite %s, kept as it was",
               ctx.dnsmasq_conf.c_str());
    return dnsmasq_repair::write_failed;
  }
  if (has_legacy || !has_current) {
    execute_command("killall dnsmasq");
    vwatch_sleep(ctx, kDnsmasqRestartPauseS);
    execute_command("/etc/init.d/dnsmasq start");
  }
  return dnsmasq_repair::completed;
}
