// The WAN settings in uci's network configuration, as the administration console shows them.
#pragma once

#include <array>
#include <cstddef>
#include <string>

inline constexpr std::size_t kWanTextMaxChars = 79;
inline constexpr const char* kWanNoValue = " ";
// The WAN LED exists on this board only.
inline constexpr const char* kBoardWithWanLed = "GL.iNet GL-MIFI";

// The protocol and its five values: text 0 the protocol ("rndis" for a DHCP WAN on an RNDIS
// modem, "Unavailable" when unknown); texts 1-5 a blank followed by the value, "!empty!!" (the
// option is missing or empty) or "Unavailable" (uci cannot be started), or the blank alone
// where the protocol has no value.
using wan_info_texts = std::array<std::string, 6>;

// A copy of the table as the last read left it (every text " " before the first).
wan_info_texts wan_info_get();
// Rereads network.wan into the table. An unknown protocol changes only text 0; a uci read that
// cannot be started ends the reading there.
void read_wan_settings();
