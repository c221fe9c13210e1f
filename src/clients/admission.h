// Admission and shaping of one client: the per-address accept, counting and shaping rules.
#pragma once

#include <string_view>

// Longest number a rate text may carry: any such rate fits tc's 64-bit rates.
inline constexpr std::size_t kRateDigitsMax = 10;
// Text callers pass for every rate and tag when they admit a whitelisted device.
inline constexpr const char* kDeviceText = "empty";

// A rate text that may reach tc: a number above 0 of 1 to kRateDigitsMax digits and "bit",
// "kbit", "mbit" or "gbit".
bool is_valid_rate_text(std::string_view text);
// A tag text as the LAN sizing makes them: "0x" and 1 to 4 lower-case hex digits.
bool is_valid_tag_text(std::string_view text);
// Burst of the upload policer in kbit: (rate in kbit / 8) * 1.5, where a "bit" or "kbit" text
// counts its leading number as kbit; 0 without leading digits.
int policer_burst_kbit(std::string_view upload_text);

// Adds the client's counting, accept and shaping rules (device 0), or only the accepts of a
// whitelisted device whose line is an address (device 1). An address or tag that fails its check
// is logged and the client gets no rules; with a rate text tc does not take the client is
// admitted unshaped and one line says why. True when the iptables rules are in place. Callers
// hold firewall_mutex.
bool client_allow(std::string_view address, std::string_view download_text,
                  std::string_view upload_text, std::string_view class_tag,
                  std::string_view mark_tag, int device);
// Removes what client_allow added: every copy of the client's iptables rules, its shaping, and
// rebuilds the shaping of every other running session on the same devices. One call ends a
// session's rules; further calls find nothing left. Callers hold firewall_mutex.
void client_deny(std::string_view address, std::string_view download_text,
                 std::string_view upload_text, std::string_view class_tag,
                 std::string_view mark_tag, int device);
