// Secure UDP transport of the controller link: connect tokens, sealed datagrams, keep-alives,
// time-outs and replay protection, netcode 1.02 on the wire.
//
// Not thread-safe: each client and server is used by one thread at a time. Every object runs on
// the clock its owner passes to each update; the wall clock only stamps and judges tokens.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kNetcodeOk = 1;
inline constexpr int kNetcodeError = 0;

inline constexpr int kNetcodeMaxClients = 600;        // slots one server can offer
inline constexpr int kNetcodeMaxPayloadBytes = 1200;  // one payload packet
inline constexpr int kNetcodeMaxPacketBytes = 1225;   // one datagram
inline constexpr int kNetcodeConnectTokenBytes = 2048;
inline constexpr int kNetcodeKeyBytes = 32;
inline constexpr int kNetcodeUserDataBytes = 256;
inline constexpr int kNetcodeMaxServersPerToken = 32;
inline constexpr int kNetcodeMaxAddressStringLength = 256;
inline constexpr int kNetcodePacketQueueSize = 256;   // received payloads kept per connection
inline constexpr int kNetcodeDisconnectPackets = 10;  // sent back to back when closing

inline constexpr int kNetcodeAddressNone = 0;
inline constexpr int kNetcodeAddressIpv4 = 1;
inline constexpr int kNetcodeAddressIpv6 = 2;

// Client states.
inline constexpr int kNetcodeStateTokenExpired = -6;
inline constexpr int kNetcodeStateInvalidToken = -5;
inline constexpr int kNetcodeStateConnectionTimedOut = -4;
inline constexpr int kNetcodeStateResponseTimedOut = -3;
inline constexpr int kNetcodeStateRequestTimedOut = -2;
inline constexpr int kNetcodeStateDenied = -1;
inline constexpr int kNetcodeStateDisconnected = 0;
inline constexpr int kNetcodeStateSendingRequest = 1;
inline constexpr int kNetcodeStateSendingResponse = 2;
inline constexpr int kNetcodeStateConnected = 3;

// Log levels of the transport's own messages (printed on standard output).
inline constexpr int kNetcodeLogNone = 0;
inline constexpr int kNetcodeLogError = 1;
inline constexpr int kNetcodeLogInfo = 2;
inline constexpr int kNetcodeLogDebug = 3;

// An address record: IPv4 uses bytes[0..3] (their order follows the byte-order switch), IPv6
// holds its eight groups high byte first in bytes[0..15]. Port in host order.
struct netcode_address_t {
  std::uint8_t type = kNetcodeAddressNone;
  std::uint8_t bytes[16] = {};
  std::uint16_t port = 0;
};

// Nothing to set yet: clients take everything else from their connect token.
struct netcode_client_config_t {};

struct netcode_server_config_t {
  std::uint64_t protocol_id = 0;
  std::uint8_t private_key[kNetcodeKeyBytes] = {};
  void* callback_context = nullptr;
  void (*connect_disconnect_callback)(void* context, int client_index, int connected) = nullptr;
};

struct netcode_client_t;
struct netcode_server_t;

// Library set-up: starts the crypto library. Returns kNetcodeOk or kNetcodeError; making a
// client or server before it succeeded fails an assertion.
int netcode_init();
void netcode_log_level(int level);
void netcode_random_bytes(std::uint8_t* data, int bytes);
void netcode_sleep(double seconds);

// Where the transport's failed assertions and its log lines for the gateway go. The default
// assertion function is netcode_assert_to_syslog; without a log hook (priority, text) its line
// goes to standard error.
using netcode_assert_function = void (*)(const char* condition, const char* function,
                                         const char* file, int line);
using netcode_log_hook = void (*)(int priority, const char* text);
void netcode_set_assert_function(netcode_assert_function function);
void netcode_set_log_hook(netcode_log_hook hook);
// Logs "assert failed: ( cond ), function f, file x, line n" at priority 3 through the log hook,
// then ends the process abnormally (the supervisor restarts the daemon).
[[noreturn]] void netcode_assert_to_syslog(const char* condition, const char* function,
                                           const char* file, int line);

// IPv4 byte-order switch: with 0, record bytes 0 to 3 are the socket's 32-bit address value from
// its low-order byte up; with 1, from its high-order byte down. It applies wherever a record meets
// a socket address (parsing, binding, sending, receiving). Set once before any object exists.
void netcode_set_reverse_address(int reverse);
int netcode_get_reverse_address();

// "a.b.c.d", "a.b.c.d:port", "[v6]:port" or a bare IPv6 address. kNetcodeOk or kNetcodeError.
int netcode_parse_address(const char* text, netcode_address_t* address);
// "a.b.c.d:port" or "[v6]:port" (no ":port" for port 0), "NONE" for an empty record.
char* netcode_address_to_string(const netcode_address_t* address, char* buffer);
int netcode_address_equal(const netcode_address_t* a, const netcode_address_t* b);

// A connect token for the given servers; expire_seconds < 0 never expires. kNetcodeOk or
// kNetcodeError (an address that does not parse, a count outside 1 to 32).
int netcode_generate_connect_token(int num_server_addresses, const char** public_server_addresses,
                                   const char** internal_server_addresses, int expire_seconds,
                                   int timeout_seconds, std::uint64_t client_id,
                                   std::uint64_t protocol_id, const std::uint8_t* private_key,
                                   const std::uint8_t* user_data, std::uint8_t* connect_token);

void netcode_default_client_config(netcode_client_config_t* config);
// A client whose socket is bound to `address` (usually "0.0.0.0"); nullptr on failure.
netcode_client_t* netcode_client_create(const char* address, const netcode_client_config_t* config,
                                        double time);
void netcode_client_destroy(netcode_client_t* client);
void netcode_client_connect(netcode_client_t* client, const std::uint8_t* connect_token);
void netcode_client_update(netcode_client_t* client, double time);
int netcode_client_state(netcode_client_t* client);
// Sends a payload of 1 to 1200 bytes at once; silently nothing unless connected.
void netcode_client_send_packet(netcode_client_t* client, const std::uint8_t* data, int bytes);
// The oldest received payload (free it with netcode_client_free_packet), or nullptr.
std::uint8_t* netcode_client_receive_packet(netcode_client_t* client, int* bytes,
                                            std::uint64_t* sequence);
void netcode_client_free_packet(netcode_client_t* client, void* packet);
void netcode_client_disconnect(netcode_client_t* client);
netcode_address_t* netcode_client_server_address(netcode_client_t* client);
// Slot index and slot count the server gave (0 before connected).
int netcode_client_index(netcode_client_t* client);
int netcode_client_max_clients(netcode_client_t* client);
// The port the client's socket is bound to.
std::uint16_t netcode_client_port(netcode_client_t* client);

void netcode_default_server_config(netcode_server_config_t* config);
// A server whose socket is bound to exactly `server_address`, which is also the public address
// tokens must name; nullptr when it cannot be bound.
netcode_server_t* netcode_server_create(const char* server_address,
                                        const netcode_server_config_t* config, double time);
void netcode_server_destroy(netcode_server_t* server);
// The server's public address (its port is the bound one when created with port 0).
netcode_address_t* netcode_server_address(netcode_server_t* server);
void netcode_server_start(netcode_server_t* server, int max_clients);  // 1 to 600
void netcode_server_stop(netcode_server_t* server);
int netcode_server_running(netcode_server_t* server);
int netcode_server_max_clients(netcode_server_t* server);
void netcode_server_update(netcode_server_t* server, double time);
int netcode_server_client_connected(netcode_server_t* server, int client_index);
std::uint64_t netcode_server_client_id(netcode_server_t* server, int client_index);
void netcode_server_disconnect_client(netcode_server_t* server, int client_index);
void netcode_server_disconnect_all_clients(netcode_server_t* server);
// Sends a payload to a slot; nothing when the slot holds no connected client.
void netcode_server_send_packet(netcode_server_t* server, int client_index,
                                const std::uint8_t* data, int bytes);
std::uint8_t* netcode_server_receive_packet(netcode_server_t* server, int client_index, int* bytes,
                                            std::uint64_t* sequence);
void netcode_server_free_packet(netcode_server_t* server, void* packet);
int netcode_server_num_connected_clients(netcode_server_t* server);
// The slot's address record, all zero for a free slot; valid for every slot below the count.
netcode_address_t* netcode_server_client_address(netcode_server_t* server, int client_index);
