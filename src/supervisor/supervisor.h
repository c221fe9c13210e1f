// The supervisor `vwatch`: keeps the gateway daemon running, restarts it with "-r" when it is
// gone or its web server stops answering, flashes a checked firmware image when the daemon has
// ended itself for an update, and keeps the portal host's line in the DNS server configuration.
#pragma once

#include <string>

#include "core/config.h"
#include "uplink/version_check.h"

inline constexpr const char* kVwatchTag = "Vwatch";
inline constexpr const char* kVwatchInfoTag = "Vwatch Info";

inline constexpr int kWarmupPasses = 7;  // passes before the process check (and the HTTP probe)
inline constexpr int kPassPeriodS = 20;  // measured from the end of a pass's work
inline constexpr int kRestartDelayS = 1;
inline constexpr int kRestartSettleS = 15;
inline constexpr int kDnsmasqRestartPauseS = 2;
inline constexpr int kHttpProbeTimeoutS = 5;
// Longest silence of the update server during one download before it is given up.
inline constexpr int kDownloadTimeoutS = 20;
// Longest time the image and its digest may take together: the daemon is down meanwhile. A
// server that sends a byte now and then never falls silent for kDownloadTimeoutS.
inline constexpr int kDownloadDeadlineS = 120;
// Largest file the update downloads, the size the console's firmware upload takes.
inline constexpr long long kDownloadMaxBytes = 32LL << 20;

inline constexpr const char* kDaemonPath = "/usr/sbin/varnholt";
inline constexpr const char* kDaemonRestartCommand = "/etc/init.d/varnholt start -r >/dev/null 2>&1";
inline constexpr const char* kDaemonKillCommand = "killall varnholt";
inline constexpr const char* kDaemonAliveAnswer = "HTTP error 404";  // the daemon answers its root path with 404
inline constexpr const char* kSysupgradePath = "/sbin/sysupgrade";

inline constexpr const char* kDnsmasqConfFile = "/etc/dnsmasq.conf";
inline constexpr const char* kDnsmasqRewriteFile = "/etc/replace.tmp";
inline constexpr const char* kUrlTemplateFile = "/etc/sysupgrade_file.txt";
inline constexpr const char* kBoardNameFile = "/tmp/sysinfo/board_name";
inline constexpr const char* kFirmwareImageFile = "/tmp/firmware.img";
inline constexpr const char* kFirmwareDigestFile = "/tmp/firmware.md5";
inline constexpr const char* kUnknownBoard = "unknow";

// Where the supervisor reads and writes, and how it waits; tests point these elsewhere.
struct vwatch_context {
  std::string config_file = kConfigPath;
  std::string dnsmasq_conf = kDnsmasqConfFile;
  std::string dnsmasq_rewrite = kDnsmasqRewriteFile;
  std::string latest_version = kLatestVersionFile;
  std::string url_template = kUrlTemplateFile;
  std::string board_name = kBoardNameFile;
  std::string image = kFirmwareImageFile;
  std::string digest = kFirmwareDigestFile;
  std::string portal_host = kPortalHostName;
  std::string legacy_portal_host = kLegacyPortalHostName;
  int download_timeout_s = kDownloadTimeoutS;
  int download_deadline_s = kDownloadDeadlineS;
  void (*sleep_s)(int seconds) = nullptr;  // nullptr: really sleep
};

// The supervisor's logger: one syslog line "tag: line: text" (message cut to 255 characters).
void vwatch_log(int priority, const char* tag, int line, int error_number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The warm-up and probe counters, all the state the supervisor keeps between passes.
struct watch_state {
  int startup_count = 0;  // kWarmupPasses when started with "-s"
  int probe_count = 0;    // the HTTP probe runs once this reaches kWarmupPasses
};

enum class pass_result { go_on, daemon_restarted };

// One pass of the watch loop: a warm-up count, or the daemon check. After daemon_restarted
// the supervisor ends with status 0 (the watchdog starts a new one).
pass_result watch_pass(watch_state& state, const vwatch_context& ctx);

// The process check and, once the probe counter is full, the HTTP probe; restarts a dead daemon.
pass_result check_daemon(const watch_state& state, const vwatch_context& ctx);

// True when the daemon's web server answers the root path on 127.0.0.1 with status 404.
bool http_server_alive();

// 1 when there is nothing to update or the flash was started, 0 on any failure. Flashes only an
// image whose MD5 matches the digest file's first word. Returns within about
// ctx.download_deadline_s of downloading, whatever the server does.
int firmware_auto_update(const vwatch_context& ctx);

// Fetches `url` into `file` with the platform's fetch tool (HTTPS certificates checked, its
// default): true only when its progress output reached "100%" within `seconds` and the file
// has at most kDownloadMaxBytes. A fetch still running at the deadline is killed.
bool download_file(const std::string& url, const std::string& file, int timeout_s, int seconds);

// The board name of `path` with its first "," made "_"; kUnknownBoard when missing or empty.
std::string get_board_name(const std::string& path);

// `url_template` with its first three "%s" replaced by the three values, in order; every other
// character (another "%" too) is kept as it stands.
std::string fill_url_template(const std::string& url_template, const std::string& version,
                              const std::string& board, const std::string& suffix);

// What fix_dnsmasq_conf found and did.
enum class dnsmasq_repair {
  not_readable,   // the file could not be opened: nothing done
  foreign_entry,  // another "address=" line: left as it is
  complete,       // every product line present: nothing done
  completed,      // missing product lines added, legacy host renamed; dnsmasq restarted if needed
  write_failed,   // the rewrite failed: the original file is kept
};

// Makes the DNS server configuration answer the portal host name with the gateway address,
// renaming the legacy portal host's line, and restarts dnsmasq when that line changed.
dnsmasq_repair fix_dnsmasq_conf(const vwatch_context& ctx);
