#include "cluster/messages.h"

#include <mutex>

#include "cluster/frame.h"
#include "core/log.h"

namespace {

std::mutex g_traffic_mutex;
std::uint64_t g_download_rate = 0;  // guarded by g_traffic_mutex
std::uint64_t g_upload_rate = 0;

constexpr unsigned long long kZeroCounter = 0;

int three_digits(std::string_view frame, std::size_t from) {
  int value = 0;
  for (std::size_t i = from; i < from + 3; ++i) {
    if (frame[i] < '0' || frame[i] > '9') return -1;
    value = value * 10 + (frame[i] - '0');
  }
  return value;
}

frame_builder session_event(int type, const session_fields& s, std::string_view spare = "0") {
  frame_builder msg(kClassEvent, type);
  msg.field(53, s.user)
      .field(54, s.address)
      .field(55, s.mac)
      .field(56, s.download_text)
      .field(57, s.upload_text)
      .field(58, kZeroCounter)
      .field(59, kZeroCounter)
      .field(60, static_cast<int>(s.time_left))
      .field(61, static_cast<unsigned long long>(s.quota))
      .field(62, s.extra_text)
      .field(63, spare);
  return msg;
}

}  // namespace

std::string build_intervals_msg(bool settings, int info_interval, int report_interval) {
  return frame_builder(kClassData, kTypeIntervals, kIntervalsFrameMaxBytes)
      .number(settings ? kIntervalsModeSettings : kIntervalsModeNoSettings)
      .number(info_interval)
      .number(report_interval)
      .finish();
}

int parse_intervals_msg(std::string_view frame, int& info_interval, int& report_interval) {
  std::size_t n = frame.size();
  if (n < kIntervalsFrameBytes - 1 || frame[0] != kFrameSoh || frame[2] != kFrameEnq ||
      frame[6] != kFrameStx || frame[n - 2] != kFrameEtx || frame[n - 1] != kFrameEot)
    return 0;
  // Numbers that are not three digits (a frame cut short) change nothing.
  int info = three_digits(frame, 12);
  int report = three_digits(frame, 16);
  if (info < 0 || report < 0) return 0;
  info_interval = info;
  report_interval = report;
  return frame[10] == '6' ? 1 : 0;
}

std::string build_stats_msg(const stats_figures& f, std::uint64_t download_rate,
                            std::uint64_t upload_rate) {
  return frame_builder(kClassEvent, kTypeStats, kStatsFrameMaxBytes)
      .field(12, f.own_mac)
      .field(72, static_cast<unsigned long long>(download_rate))
      .field(73, static_cast<unsigned long long>(upload_rate))
      .field(33, f.active_sessions)
      .field(75, f.mem_total_kib)
      .field(76, f.mem_used_kib)
      .field(77, f.mem_free_kib)
      .field_double(78, "%.2f", f.load1)
      .field_double(79, "%.2f", f.load5)
      .field_double(80, "%.2f", f.load15)
      .field(86, f.settings_received)
      .finish();
}

void set_traffic_totals(std::uint64_t download_rate, std::uint64_t upload_rate) {
  std::lock_guard lock(g_traffic_mutex);
  g_download_rate = download_rate;
  g_upload_rate = upload_rate;
}

void take_traffic_totals(std::uint64_t& download_rate, std::uint64_t& upload_rate) {
  std::lock_guard lock(g_traffic_mutex);
  download_rate = g_download_rate;
  upload_rate = g_upload_rate;
  g_download_rate = g_upload_rate = 0;
}

std::string build_login_msg(const session_fields& session) {
  log_msg(kLogInfo, kTagController, 0, 0, "BROADCASTING A LOGGED DEVICE - MAC:%s IP:%s",
          session.mac.c_str(), session.address.c_str());
  return session_event(kTypeLogin, session).finish();
}

std::string build_session_confirmation_msg(const session_fields& session) {
  return session_event(kTypeLogin, session, kConfirmationMark).finish();
}

std::string build_logout_msg(const session_fields& session) {
  return session_event(kTypeLogout, session).finish();
}

std::string build_handover_msg(const session_fields& session, std::string_view target_wan,
                               int mode) {
  return session_event(kTypeHandover, session).field(65, target_wan).field(66, mode).finish();
}

std::string build_device_seen_msg(std::string_view mac, long long milliseconds,
                                  std::string_view own_wan) {
  return frame_builder(kClassEvent, kTypeDeviceSeen)
      .field(55, mac)
      .field(64, static_cast<int>(milliseconds))
      .field(65, own_wan)
      .finish();
}
