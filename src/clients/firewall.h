// The hotspot firewall: captive rules, admission chains, shaping roots, and their teardown.
#pragma once

#include <mutex>

// Held around every change of the hotspot rules and shaping state. Taken before
// mac_whitelist_mutex and before client_table_mutex.
extern std::mutex firewall_mutex;

inline constexpr int kWebPort = 80;  // the gateway's own web port
inline constexpr int kPortalHttpPort = 8081;
inline constexpr int kPortalHttpsPort = 8082;
inline constexpr int kDeadPort = 84;  // nothing listens here: redirected traffic gets no service
inline constexpr double kHttpsMinMemMb = 50.0;  // at or below this, no rule covers TCP 443
inline constexpr std::size_t kLoginHostMaxChars = 255;
inline constexpr int kMaxGuestNetworks = 5;  // 192.168.55.0/24 to 192.168.59.0/24
// Open connections one client address may hold to the web ports; further ones are dropped.
inline constexpr int kPortalConnectionsPerClient = 8;

// Builds the hotspot firewall (takes firewall_mutex). A second call without hs_stop in between
// duplicates hooks and rules.
void DoNAT();
// Ends every session started from an address and removes the hotspot firewall.
void hs_stop();
// DoNAT and g_hotspot_running := 1, only while it is 0.
void hs_start_if_stopped();
// hs_stop and g_hotspot_running := 0, only while it is 1.
void hs_stop_if_running();
