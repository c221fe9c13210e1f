// Admission and shaping of one client: the per-address accept, counting and shaping rules.
#pragma once

#include <string_view>

// Longest number a rate text may carry ("999999kbit"): keeps the rate numbers in 32 bits.
inline constexpr std::size_t kRateDigitsMax = 6;
// Text callers pass for every rate and tag when they admit a whitelisted device.
inline constexpr const char* kDeviceText = "empty";

// A rate text that may reach tc: 1 to kRateDigitsMax digits and "bit", "kbit" or "mbit".
bool is_valid_rate_text(std::string_view text);
// A tag text as the LAN sizing makes them: "0x" and 1 to 4 lower-case hex digits.
bool is_valid_tag_text(std::string_view text);
// Burst of the upload policer in kbit: (leading number / 8) * 1.5, 0 without leading digits.
int policer_burst_kbit(std::string_view upload_text);

// Adds the client's counting, accept and shaping rules (device 0), or only the accepts of a
// whitelisted device whose line is an address (device 1). An address, rate or tag that fails its
// check is logged and the client gets no rules. Callers hold firewall_mutex.
void client_allow(std::string_view address, std::string_view download_text,
                  std::string_view upload_text, std::string_view class_tag,
                  std::string_view mark_tag, int device);
// Removes what client_allow added: every copy of the client's iptables rules, its shaping, and
// rebuilds the shaping of every other running session on the same devices. One call ends a
// session's rules; further calls find nothing left. Callers hold firewall_mutex.
void client_deny(std::string_view address, std::string_view download_text,
                 std::string_view upload_text, std::string_view class_tag,
                 std::string_view mark_tag, int device);
