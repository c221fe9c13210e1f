// The controller link's use of the transport: its shared settings (protocol identifier and
// private key), and how it makes its clients and its LAN server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cluster/transport/netcode.h"

// Root-only settings file: "protocol_id=0x<16 hex digits>" and "private_key=<64 hex digits>",
// one per line; '#' lines are comments.
inline constexpr const char* kLinkKeysPath = "/etc/vcontroller.keys";

inline constexpr int kLanServerPort = 4445;
inline constexpr int kControllerDefaultPort = 4446;
inline constexpr const char* kClientBindAddress = "0.0.0.0";
inline constexpr int kLinkSlots = kNetcodeMaxClients;
inline constexpr int kTokenExpiryS = 30;
inline constexpr int kTokenTimeoutS = 5;
inline constexpr int kTransportLogLevel = kNetcodeLogError;

struct link_keys {
  std::uint64_t protocol_id = 0;
  std::uint8_t private_key[kNetcodeKeyBytes] = {};
};

// Reads the settings file. nullopt (logged, without any of its values) when it is missing, can
// be read by anyone but its owner, or lacks a well-formed value.
std::optional<link_keys> read_link_keys(const std::string& path = kLinkKeysPath);

// Sends the transport's assertion and error lines to the daemon's log under "Vcontroller.Info".
void install_transport_log_hook();

// A client for `server_address` with a fresh connect token (one address, expiry 30 s,
// time-out 5 s, random client id and user data), already connecting; *clock is set to 0.
// nullptr (logged) when the client cannot be made or the address does not make a token.
netcode_client_t* vcontroller_client_create(const char* server_address, double* clock,
                                            const link_keys& keys);
// The start-up self-test of the IPv4 byte-order switch: makes a client for a test address (never
// updated), compares the printed server address with the text, logs both, sets the switch so the
// two agree and returns it (0 or 1). -1 when the test client cannot be made.
inline constexpr const char* kByteOrderTestAddress = "10.20.30.40:5000";
int vcontroller_byte_order_self_test(const link_keys& keys,
                                     const char* test_address = kByteOrderTestAddress);

// A started server of 600 slots bound to exactly `address`; nullptr when it cannot be bound.
netcode_server_t* vcontroller_server_create(const char* address, const link_keys& keys);
