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

enum class wan_mode { dhcp = 0, static_address = 1, pppoe = 3, modem = 4 };
// The single-port arrangements, and the two-port gateway.
enum class port_arrangement { setup = 0, access_point = 1, two_ports = 2 };

// The values a WAN mode reads (the others stay empty); device is a port name without "/dev/"
// or "rndis".
struct wan_request {
  std::string ipaddr, netmask, gateway;
  std::string apn, device, modemproto, user, password, pin;
};

// Rewrites network.wan (and on a single-port gateway the LAN port and the WAN zone's policies)
// for `mode` and brings the interface up. Every value reaches uci as one quoted argument. Stops
// at the first command that cannot be started. True when a WAN was configured.
bool apply_wan_settings(wan_mode mode, const wan_request& request, port_arrangement ports);

// The interface of an RNDIS modem from the kernel log; empty when none.
std::string get_rndis_interface();
