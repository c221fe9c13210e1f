/*
 * Turns the bytes of two pipes into records and acts on each in the client table and the firewall.
 * Each pipe has its own fifo_records, which keeps an unfinished record between passes. Both
 * handlers look at the table briefly, let its lock go, then take firewall_mutex before
 * client_table_mutex and check the record again, because it may have changed in between.
 */
#include "clients/station_fifos.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "clients/session_report.h"
#include "core/log.h"
#include "core/strutil.h"


namespace {

constexpr std::size_t kReadChunkBytes = 4096;

// The size check keeps a lone '|' from counting as both the opening and the closing bar.
bool is_barred(std::string_view record) {
  return record.size() >= 2 && record.front() == '|' && record.back() == '|';
}

void log_skipped(const char* what, std::string_view record) {
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "station FIFO: %s '%s' skipped", what,
          for_log(record).c_str());
}

// The rules of a record's session as client_allow and client_deny take them.
struct rule_values {
  std::string address, download_text, upload_text, class_tag, mark_tag;
};
rule_values rules_of(const client_record& r) {
  return {r.address, r.download_text, r.upload_text, r.class_tag, r.mark_tag};
}

bool known_only_by_mac(const client_record& r) {
  return r.active == 1 && r.session_address == kNoAddress;
}

}  // namespace

// An unfinished piece waits in pending_: "|a|", two line feeds and "|b" give "|a|" and leave "|b"
// for the next call or flush.
std::vector<std::string> fifo_records::feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) {
    if (c == '\0' || c == '\n') {
      if (!skipping_ && !pending_.empty()) out.push_back(std::move(pending_));
      pending_.clear();
      skipping_ = false;
    } else if (!skipping_) {
      pending_ += c;
      // 79 characters still pass; the 80th drops the whole record.
      if (pending_.size() > kStationRecordMaxChars) overlong();
    }
  }
  return out;
}

std::optional<std::string> fifo_records::flush() {
  skipping_ = false;
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, {});
}

void fifo_records::overlong() {
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
          "station FIFO: record of more than %zu characters ('%s...') skipped",
          kStationRecordMaxChars, for_log(pending_).c_str());
  pending_.clear();
  skipping_ = true;
}

void handle_station_record(std::string_view record) {
  const std::string mac = copy_without_bars(record);
  if (!is_barred(record) || !is_valid_mac(mac)) {
    log_skipped("station record", record);
    return;
  }
  announce_device_seen(mac, 0);
  {
    // This first look takes only the table lock, so a record of a device without such a session
    // needs no firewall_mutex.
    std::lock_guard table(client_table_mutex);
    const client_record* r = client_table_find_mac(mac);
    if (!r || !known_only_by_mac(*r)) return;
  }
  // A session handed over to this gateway: its device is here now, so its rules are laid anew.
  // The session stays known only by its MAC.
  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  const client_record* r = client_table_find_mac(mac);
  if (!r || !known_only_by_mac(*r)) return;
  const rule_values v = rules_of(*r);
  // client_deny removes every copy at once.
  client_deny(v.address, v.download_text, v.upload_text, v.class_tag, v.mark_tag, 0);
  // Laid after the removal, which would otherwise take the new rules away with the old ones.
  client_allow(v.address, v.download_text, v.upload_text, v.class_tag, v.mark_tag, 0);
}

void handle_lease_record(std::string_view record) {
  const std::string mac = record_field_mac(record);
  const std::string address = record_field_ip(record);
  if (!is_barred(record) || !is_valid_mac(mac) || !is_valid_ipv4(address)) {
    log_skipped("lease record", record);
    return;
  }
  client_record* r = nullptr;
  client_record before;
  {
    std::lock_guard table(client_table_mutex);
    r = client_table_find_ip(address);  // an INFORM's 0.0.0.0 finds none
    if (!r || r->mac == mac) return;    // no record, or a renewal
    before = *r;
  }
  before.next = nullptr;
  // The device of the session is gone: its address now belongs to another. Its accounting is
  // closed like any other end of a session.
  if (before.active == 1) report_stop_with_counters_now(before, kStopLostCarrier);
  // Taken only now, because report_stop_with_counters_now takes firewall_mutex itself and needs
  // both mutexes free.
  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  // Another session id means the record now serves a different session; the lease's own MAC means
  // it already belongs to the new device. Neither may be ended here.
  if (r->acct_session_id != before.acct_session_id || r->mac == mac) return;  // changed since
  const rule_values v = rules_of(*r);
  client_deny(v.address, v.download_text, v.upload_text, v.class_tag, v.mark_tag, 0);
  client_session_end(r);
}

void station_fifo_pass(int fd, fifo_records& pending, fifo_record_handler handle) {
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kFifoWaitMs) <= 0 || !(p.revents & POLLIN)) return;
  std::vector<std::string> records;
  std::size_t taken = 0;
  bool drained = false;
  char buf[kReadChunkBytes];
  // Sixteen full reads reach the limit. The descriptor has to be non-blocking, or a read on the
  // emptied pipe would hold the thread while a writer keeps it open.
  while (taken < kFifoPassMaxBytes) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // empty (EAGAIN), writer gone (0) or an error: nothing more this pass
      drained = true;
      break;
    }
    taken += static_cast<std::size_t>(n);
    for (auto& r : pending.feed({buf, static_cast<std::size_t>(n)}))
      records.push_back(std::move(r));
  }
  // A pass stopped by the byte limit may have cut a record in two, so its tail stays in pending
  // for the next pass.
  if (drained)
    if (auto last = pending.flush()) records.push_back(std::move(*last));
  // Tested after reading, so that outside cluster mode the pipe is still emptied and does not fill
  // up.
  if (g_cluster_mode.load() == 0) return;
  for (const auto& r : records) handle(r);
}

void station_fifo_thread(station_fifo_fds fds) {
  fifo_records station, lease;
  for (;;) {
    // Read through the pointer on each pass, so the descriptor's value at that moment counts. With
    // both pipes open but silent, a round takes about 20 + 20 + 100 ms.
    station_fifo_pass(*fds.station, station, handle_station_record);
    station_fifo_pass(*fds.lease, lease, handle_lease_record);
    std::this_thread::sleep_for(std::chrono::milliseconds(kFifoPassIntervalMs));
  }
}
