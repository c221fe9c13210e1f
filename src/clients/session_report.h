// Where the client subsystem reports sessions to accounting. The daemon plugs in the RADIUS
// builders at start-up; tests plug in recording ones. With nothing plugged in, nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "clients/client_table.h"
#include "clients/counter_listing.h"


// Acct-Terminate-Cause values the client subsystem ends sessions with.
inline constexpr std::uint32_t kStopUserRequest = 1;  // the user logged out
inline constexpr std::uint32_t kStopHostRequest = 18;  // the session moved to another gateway
inline constexpr std::uint32_t kStopLostCarrier = 2;  // the device left: its address went to another
inline constexpr std::uint32_t kStopIdleTimeout = 4;
inline constexpr std::uint32_t kStopSessionTimeout = 5;  // time or data quota used up
inline constexpr std::uint32_t kStopAdminReset = 6;      // the hotspot was stopped, or a server's Disconnect

struct session_report {
  // Each returns false when the request could not be queued (the caller tries again later).
  bool (*start)(const client_record& record) = nullptr;
  bool (*interim)(const client_record& record) = nullptr;
  bool (*stop)(const client_record& record, std::uint32_t cause) = nullptr;
};

// Set by main before any thread that ends sessions starts; read-only afterwards.
extern session_report g_session_report;

// These send through g_session_report; true when nothing is plugged in.
bool report_start(const client_record& record);
bool report_interim(const client_record& record);
bool report_stop(const client_record& record, std::uint32_t cause);

// The counting rules now, read from the kernel or the listing as removal reads the firewall;
// nullopt (logged) when neither read works. Callers hold firewall_mutex.
std::optional<counter_listing> read_counters_now();

// Sets the copy's download and upload totals to what its counting rules in `counters` hold;
// totals without a rule stay as they are.
void take_counters(client_record& session, const counter_listing& counters);

// Reports the Stop of `session` (a copy of its record) with the octets its counting rules hold
// at this moment, not those of the last accounting pass. Takes firewall_mutex for the read: the
// caller holds neither it nor client_table_mutex.
bool report_stop_with_counters_now(client_record session, std::uint32_t cause);

// How a Stop is sent: false when it could not be.
using stop_sender = bool (*)(const client_record& session, std::uint32_t cause);

// Ends the running session of `record` whose Acct-Session-Id is `session_id`: under
// firewall_mutex its counters are read, its rules removed and its record freed, so no byte goes
// uncounted between the read and the end; then `send_stop` sends its Stop with those octets. The
// ended session as it was (for the caller's announcements), or nullopt when the record no longer
// holds that session. The caller holds neither firewall_mutex nor client_table_mutex.
struct ended_session {
  client_record session;
  bool stop_sent = false;
};
std::optional<ended_session> end_session_with_counters_now(client_record* record,
                                                           std::string_view session_id,
                                                           std::uint32_t cause,
                                                           stop_sender send_stop = report_stop);
