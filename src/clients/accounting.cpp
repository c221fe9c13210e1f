#include "clients/accounting.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/counter_listing.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "clients/session_report.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"

using namespace clients_detail;

namespace {

timeval now_timeval() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

bool running(const client_record* r) { return r && address_session_running(*r); }

struct counted_record {
  client_record* record;
  std::uint64_t bytes;
};

// The running sessions `readings` count, one entry per record in listing order; a rule that is
// there twice counts the same packets, so the larger count is kept.
std::vector<counted_record> counted_records(const std::vector<counter_reading>& readings) {
  std::vector<counted_record> out;
  out.reserve(readings.size());
  std::unordered_map<client_record*, std::size_t> seen;
  std::lock_guard table(client_table_mutex);
  for (const auto& reading : readings) {
    client_record* r = client_table_find_ip(ipv4_to_text(reading.address));
    if (!running(r)) continue;
    auto [it, fresh] = seen.emplace(r, out.size());
    if (fresh)
      out.push_back({r, reading.bytes});
    else
      out[it->second].bytes = std::max(out[it->second].bytes, reading.bytes);
  }
  return out;
}

session_rules rules_of(const client_record& r) {
  return {r.address, r.download_text, r.upload_text, r.class_tag, r.mark_tag};
}

std::int32_t add32(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(a) + b));
}

}  // namespace

std::int64_t monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

std::int64_t accounting_pass::elapsed_s(const client_record& r, std::int64_t now_s) {
  session_clock& c = clocks_[&r];
  std::int64_t elapsed;
  if (c.session_id != r.acct_session_id) {
    // First pass of this session: it started at last_tick on the system clock. Bound the
    // reading by the time since the previous pass, so a clock set in between cannot age it.
    c = {r.acct_session_id, now_s, false};
    std::int64_t cap =
        previous_pass_s_ < 0 ? 1 : std::max<std::int64_t>(1, now_s - previous_pass_s_);
    elapsed = std::clamp<std::int64_t>(std::time(nullptr) - r.last_tick, 0, cap);
  } else {
    elapsed = std::max<std::int64_t>(0, now_s - c.last_s);
  }
  c.last_s = now_s;
  return elapsed;
}

void accounting_pass::note_listing(bool ok) {
  if (!ok && !listing_failed_)
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "accounting: counter listing cannot be read, totals are kept as they are");
  listing_failed_ = !ok;
}

void accounting_pass::run(int send_interims) {
  const bool backup_due = backup_counter_ >= kBackupEveryPasses;
  std::string backup;

  // Both directions come from one read: a pass whose counters cannot be read changes no total.
  std::optional<counter_listing> read;
  {
    std::lock_guard firewall(firewall_mutex);
    read = counters_.read();
  }
  const timeval sampled = now_timeval();
  note_listing(read.has_value());
  if (!read) return;
  const counter_listing& counters = *read;
  int count = 0;
  std::uint64_t downloaded = 0, uploaded = 0;  // this pass's bytes, for the traffic figures
  bool upload_counted = false;
  {
    auto counted = counted_records(counters.download);
    std::lock_guard table(client_table_mutex);
    for (auto [r, bytes] : counted) {
      ++count;
      std::uint64_t total = r->download_base + bytes;
      r->download_delta = total - r->download_total;
      downloaded += r->download_delta;
      r->download_total = total;
      r->download_sample = sampled;
    }
  }
  const bool download_counted = count > 0;

  const std::int64_t now_s = settings_.clock_s();

  struct ended {
    client_record* record;
    session_rules rules;
  };
  std::vector<ended> ends;
  std::vector<session_rules> slowed;
  bool abandoned = false;
  {
    auto counted = counted_records(counters.upload);
    std::lock_guard table(client_table_mutex);
    const std::time_t wall = std::time(nullptr);
    for (auto [r, bytes] : counted) {
      if (!running(r)) continue;
      std::uint64_t total = r->upload_base + bytes;
      r->upload_delta = total - r->upload_total;
      r->upload_total = total;
      uploaded += r->upload_delta;
      upload_counted = true;

      const std::int64_t elapsed = elapsed_s(*r, now_s);
      r->session_time = add32(r->session_time, elapsed);
      if (r->no_time_limit == 0) r->time_left = add32(r->time_left, -elapsed);
      bool idle_expired = false;
      if (r->upload_delta == 0) {  // only traffic from the client counts as activity
        r->idle_left = add32(r->idle_left, -elapsed);
        idle_expired = r->idle_left <= 0;
      } else {
        r->idle_left = g_idle_timeout.load();
      }
      r->last_tick = wall;
      r->upload_sample = sampled;

      const std::uint64_t used = r->download_total + r->upload_total;
      std::uint32_t cause = 0;
      if (r->no_time_limit == 0 && r->time_left <= 0)
        cause = kStopSessionTimeout;
      else if (r->no_data_limit == 0 && used >= r->quota)
        cause = kStopSessionTimeout;
      else if (idle_expired)
        cause = kStopIdleTimeout;
      if (cause != 0) {
        if (!report_stop(*r, cause)) {  // the session runs on; the next pass tries again
          abandoned = true;
          break;
        }
        ends.push_back({r, rules_of(*r)});
        continue;
      }

      if (backup_due) {
        backup_entry e{r->user,
                       r->address,
                       r->mac,
                       r->download_text,
                       r->upload_text,
                       r->time_left,
                       r->quota - used,
                       r->extra_text,
                       backup_session{r->acct_session_id, r->session_time, wall,
                                      r->download_total, r->upload_total}};
        if (auto line = format_backup_line(e)) {
          backup += *line;
        } else if (!clocks_[r].unwritable_logged) {
          clocks_[r].unwritable_logged = true;
          log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
                  "session backup: session of %s has a field the file cannot hold (user '%s'), "
                  "not backed up",
                  for_log(r->address).c_str(), for_log(r->user).c_str());
        }
      }

      if (r->no_data_limit == 0 && r->download_rate > kSlowRate) {
        const std::uint64_t remaining = r->quota - used;
        const std::int64_t two_seconds =
            2 * (static_cast<std::int64_t>(r->upload_rate) + r->download_rate);
        if (two_seconds >= 0 && remaining <= static_cast<std::uint64_t>(two_seconds)) {
          r->download_text = r->upload_text = kSlowRateText;
          r->download_rate = r->upload_rate = kSlowRate;
          slowed.push_back(rules_of(*r));
        }
      }
    }
    previous_pass_s_ = now_s;
  }

  if (!ends.empty()) {
    std::lock_guard firewall(firewall_mutex);
    for (const auto& e : ends)
      client_deny(e.rules.address, e.rules.download_text, e.rules.upload_text, e.rules.class_tag,
                  e.rules.mark_tag, 0);
  }
  for (const auto& e : ends) {
    announce_logout(*e.record);
    client_session_end(e.record);
    --count;
  }
  if (!slowed.empty()) {
    // Only the slowed sessions' classes and policers change; the counting and accept rules and
    // every other session's shaping stay.
    std::lock_guard firewall(firewall_mutex);
    rule_batch batch;
    for (const auto& s : slowed) reshape_into(batch, s);
    batch.commit();
  }
  if (abandoned) return;
  traffic_.add_pass(settings_.clock_us(), downloaded, download_counted, uploaded, upload_counted);

  if (send_interims == 1) {
    std::lock_guard table(client_table_mutex);
    for (client_record* r = client_table_head(); r; r = r->next) {
      if (r->interim_interval == 0 || !running(r) ||
          seconds_since(r->last_interim) < r->interim_interval)
        continue;
      const std::int64_t before = r->last_interim;
      r->last_interim = g_now_s.load();
      if (!report_interim(*r)) {
        r->last_interim = before;
        return;
      }
    }
  }

  if (backup_due) {
    if (!write_file_atomic(settings_.backup_path, backup, kUsersBackupMode)) return;  // logged; next pass retries
    backup_counter_ = 0;
  }
  ++backup_counter_;
  active_count_set(count);
}

void account_clients(int send_interims) {
  static accounting_pass pass;  // the timer thread's only
  pass.run(send_interims);
}
