// The per-second accounting pass: reads the counting rules, updates every running session's
// totals and times, ends sessions on time, quota and idle limits, slows a session down when its
// quota is nearly used, sends Interim-Updates and keeps the session backup file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "clients/counter_listing.h"
#include "clients/session_backup.h"
#include "clients/traffic_meter.h"

struct client_record;

// The backup file is rewritten on every tenth pass.
inline constexpr int kBackupEveryPasses = 10;

// Seconds on a clock that setting the system time does not move.
std::int64_t monotonic_seconds();

class accounting_pass {
 public:
  struct settings {
    std::string backup_path = kUsersBackupPath;
    std::int64_t (*clock_s)() = monotonic_seconds;  // elapsed and idle time
    counter_road counters = counter_road::kernel_first;
    std::int64_t (*clock_us)() = monotonic_microseconds;  // the traffic figures' periods
  };
  accounting_pass() = default;
  explicit accounting_pass(settings s) : settings_(std::move(s)) {}

  // One pass. With send_interims 0 no Interim-Update goes out. Reads the counters once,
  // whatever the number of sessions.
  void run(int send_interims);
  int backup_counter() const { return backup_counter_; }

 private:
  struct session_clock {
    std::string session_id;
    std::int64_t last_s = 0;
    bool unwritable_logged = false;
  };
  // Seconds since the record was last aged, on the pass's clock.
  std::int64_t elapsed_s(const client_record& r, std::int64_t now_s);
  void note_listing(bool ok);

  settings settings_;
  counter_reader counters_{settings_.counters};
  traffic_meter traffic_;
  int backup_counter_ = 0;
  std::int64_t previous_pass_s_ = -1;
  bool listing_failed_ = false;
  std::unordered_map<const client_record*, session_clock> clocks_;
};

// The daemon's pass: the timer thread calls it once a second while the hotspot runs.
void account_clients(int send_interims);
