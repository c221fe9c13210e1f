// The link's other message kinds: the intervals the controller sets (005), the statistics every
// gateway reports (071), and the user-session events the gateways share (050, 051, 052, 070).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kTypeIntervals = 5;
inline constexpr int kTypeLogin = 50;
inline constexpr int kTypeHandover = 51;
inline constexpr int kTypeLogout = 52;
inline constexpr int kTypeDeviceSeen = 70;
inline constexpr int kTypeStats = 71;
inline constexpr int kTypeRemoteConfig = 2;
inline constexpr int kTypeRemoteKick = 84;
inline constexpr int kIntervalsModeSettings = 6;    // the gateway has its settings
inline constexpr int kIntervalsModeNoSettings = 7;  // it has not
inline constexpr std::size_t kIntervalsFrameBytes = 21;

// SOH '3' ENQ "005" STX TAB mode TAB stats TAB report ETX EOT; mode 006 when settings is true.
std::string build_intervals_msg(bool settings, int info_interval, int report_interval);
// 1 for mode 006, else 0. The two numbers are stored only when the frame has the fixed layout.
int parse_intervals_msg(std::string_view frame, int& info_interval, int& report_interval);

// The figures a statistics message carries besides the traffic rates.
struct stats_figures {
  std::string own_mac;
  int active_sessions = 0;
  int mem_total_kib = 0, mem_used_kib = 0, mem_free_kib = 0;
  float load1 = 0, load5 = 0, load15 = 0;  // already divided by the CPU count
  int settings_received = 0;
};
std::string build_stats_msg(const stats_figures& figures, std::uint64_t download_rate,
                            std::uint64_t upload_rate);

// The traffic rates the accounting pass hands over for the next statistics message.
void set_traffic_totals(std::uint64_t download_rate, std::uint64_t upload_rate);
// Reads both rates and clears them in one step.
void take_traffic_totals(std::uint64_t& download_rate, std::uint64_t& upload_rate);

// One client session as the events carry it.
struct session_fields {
  std::string user;
  std::string address;
  std::string mac;
  std::string download_text;
  std::string upload_text;
  std::int32_t time_left = 0;
  std::uint64_t quota = 0;
  std::string extra_text;
};
std::string build_login_msg(const session_fields& session);
// The spare field (063) of a login event, set on one that only confirms a running session.
inline constexpr const char* kConfirmationMark = "1";
// A login event for `session` marked as a confirmation; it logs nothing.
std::string build_session_confirmation_msg(const session_fields& session);
std::string build_logout_msg(const session_fields& session);
std::string build_handover_msg(const session_fields& session, std::string_view target_wan,
                               int mode);
std::string build_device_seen_msg(std::string_view mac, long long milliseconds,
                                  std::string_view own_wan);
