// Where the client subsystem reports sessions to accounting. The daemon plugs in the RADIUS
// builders at start-up; tests plug in recording ones. With nothing plugged in, nothing is sent.
#pragma once

#include <cstdint>

struct client_record;

// Acct-Terminate-Cause values the client subsystem ends sessions with.
inline constexpr std::uint32_t kStopHostRequest = 18;  // the session moved to another gateway
inline constexpr std::uint32_t kStopLostCarrier = 2;  // the device left: its address went to another
inline constexpr std::uint32_t kStopIdleTimeout = 4;
inline constexpr std::uint32_t kStopSessionTimeout = 5;  // time or data quota used up
inline constexpr std::uint32_t kStopAdminReset = 6;      // the hotspot was stopped

struct session_report {
  // Each returns false when the request could not be started (the caller tries again later).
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
