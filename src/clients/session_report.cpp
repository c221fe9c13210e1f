#include "clients/session_report.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/counter_listing.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "core/log.h"
#include "core/strutil.h"

using namespace clients_detail;

session_report g_session_report;

namespace {

// The largest count of the rules for `address`: a rule that is there twice counts the same
// packets.
std::optional<std::uint64_t> counted_bytes(const std::vector<counter_reading>& readings,
                                           std::uint32_t address) {
  std::optional<std::uint64_t> bytes;
  for (const auto& r : readings)
    if (r.address == address) bytes = std::max(bytes.value_or(0), r.bytes);
  return bytes;
}

}  // namespace

std::optional<counter_listing> read_counters_now() {
  static counter_reader kernel_reader(counter_road::kernel_first);
  static counter_reader listing_reader(counter_road::listing_only);
  auto counters = current_rule_reads() == rule_reads::kernel_first ? kernel_reader.read()
                                                                    : listing_reader.read();
  if (!counters)
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "accounting: counters cannot be read, the Stop carries the last pass's octets");
  return counters;
}

bool report_start(const client_record& record) {
  return g_session_report.start ? g_session_report.start(record) : true;
}

bool report_interim(const client_record& record) {
  return g_session_report.interim ? g_session_report.interim(record) : true;
}

bool report_stop(const client_record& record, std::uint32_t cause) {
  return g_session_report.stop ? g_session_report.stop(record, cause) : true;
}

void take_counters(client_record& session, const counter_listing& counters) {
  const auto address = parse_ipv4(session.address);
  if (!address) return;
  if (auto bytes = counted_bytes(counters.download, *address))
    session.download_total = session.download_base + *bytes;
  if (auto bytes = counted_bytes(counters.upload, *address))
    session.upload_total = session.upload_base + *bytes;
}

bool report_stop_with_counters_now(client_record session, std::uint32_t cause) {
  session.next = nullptr;
  {
    std::lock_guard firewall(firewall_mutex);
    if (auto counters = read_counters_now()) take_counters(session, *counters);
  }
  return report_stop(session, cause);
}

std::optional<ended_session> end_session_with_counters_now(client_record* record,
                                                           std::string_view session_id,
                                                           std::uint32_t cause,
                                                           stop_sender send_stop) {
  ended_session ended;
  {
    std::lock_guard firewall(firewall_mutex);
    auto counters = read_counters_now();
    std::lock_guard table(client_table_mutex);
    if (record->active != 1 || record->acct_session_id != session_id) return std::nullopt;
    if (counters) take_counters(*record, *counters);
    ended.session = *record;
    // client_deny removes every copy at once.
    client_deny(record->address, record->download_text, record->upload_text, record->class_tag,
                record->mark_tag, 0);
    client_session_end(record);
  }
  ended.session.next = nullptr;
  ended.stop_sent = send_stop(ended.session, cause);
  return ended;
}
