// Gathers the status snapshot's values from the platform, the client table and the settings.
#pragma once

#include <cstddef>

// Public what-is-my-address service: answers a plain GET with the bare address on one line
// (a deployment setting).
inline constexpr const char* kPublicAddressUrl = "http://ip.varnholt.net/";
inline constexpr int kPublicAddressTimeoutS = 3;
inline constexpr std::size_t kPublicAddressLineMaxChars = 31;
inline constexpr const char* kDefaultLanDns = "10.200.0.1";

// The uptime text and the number of running sessions.
void refresh_uptime_and_count();
// The public address (takes up to the fetch's time-out), the DNS entry, the Wi-Fi names and
// states, and the copies of the configuration, including the idle timeout of new sessions.
void refresh_status_snapshot();
// Only the configuration copies (after the administrator saved settings).
void refresh_status_settings();
