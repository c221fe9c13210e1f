// The RADIUS client: packet codec, the one handle with its request queue, and reception.
//
// Operations that can fail return 0 for success and -1 for failure (after one log line).
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

inline constexpr std::size_t kRadiusPacketBytes = 4096;
inline constexpr std::size_t kRadiusHeaderBytes = 20;
inline constexpr std::size_t kRadiusAuthenticatorBytes = 16;
inline constexpr std::size_t kRadiusSecretMaxBytes = 128;
inline constexpr std::size_t kRadiusQueueSlots = 256;
inline constexpr std::uint16_t kRadiusDefaultAuthPort = 1812;
inline constexpr std::uint16_t kRadiusDefaultAcctPort = 1813;
inline constexpr std::uint16_t kRadiusListenPort = 3799;
inline constexpr std::uint32_t kNasPortTypeWireless = 19;
// Longest User-Password (RFC 2865): hidden it fills 128 bytes.
inline constexpr std::size_t kRadiusPasswordMaxBytes = 128;
// Longest value of one attribute, and of a vendor sub-attribute.
inline constexpr std::size_t kRadiusAttrValueMaxBytes = 253;
inline constexpr std::size_t kRadiusVendorValueMaxBytes = 247;

// One packet in wire order; all numbers in network byte order.
using radius_packet = std::array<std::uint8_t, kRadiusPacketBytes>;

// Packet codes.
inline constexpr std::uint8_t kRadiusAccessRequest = 1;
inline constexpr std::uint8_t kRadiusAccessAccept = 2;
inline constexpr std::uint8_t kRadiusAccessReject = 3;
inline constexpr std::uint8_t kRadiusAccountingRequest = 4;
inline constexpr std::uint8_t kRadiusAccountingResponse = 5;
inline constexpr std::uint8_t kRadiusAccessChallenge = 11;
inline constexpr std::uint8_t kRadiusDisconnectRequest = 40;
inline constexpr std::uint8_t kRadiusDisconnectAck = 41;
inline constexpr std::uint8_t kRadiusDisconnectNak = 42;
inline constexpr std::uint8_t kRadiusCoaRequest = 43;
inline constexpr std::uint8_t kRadiusCoaAck = 44;
inline constexpr std::uint8_t kRadiusCoaNak = 45;

// Attribute types.
inline constexpr std::uint8_t kAttrUserName = 1;
inline constexpr std::uint8_t kAttrUserPassword = 2;
inline constexpr std::uint8_t kAttrNasIpAddress = 4;
inline constexpr std::uint8_t kAttrFramedIpAddress = 8;
inline constexpr std::uint8_t kAttrVendorSpecific = 26;
inline constexpr std::uint8_t kAttrSessionTimeout = 27;
inline constexpr std::uint8_t kAttrCalledStationId = 30;
inline constexpr std::uint8_t kAttrCallingStationId = 31;
inline constexpr std::uint8_t kAttrNasIdentifier = 32;
inline constexpr std::uint8_t kAttrAcctStatusType = 40;
inline constexpr std::uint8_t kAttrAcctDelayTime = 41;
inline constexpr std::uint8_t kAttrAcctInputOctets = 42;
inline constexpr std::uint8_t kAttrAcctOutputOctets = 43;
inline constexpr std::uint8_t kAttrAcctSessionId = 44;
inline constexpr std::uint8_t kAttrAcctSessionTime = 46;
inline constexpr std::uint8_t kAttrAcctTerminateCause = 49;
inline constexpr std::uint8_t kAttrAcctInputGigawords = 52;
inline constexpr std::uint8_t kAttrAcctOutputGigawords = 53;
inline constexpr std::uint8_t kAttrEventTimestamp = 55;
inline constexpr std::uint8_t kAttrNasPortType = 61;
inline constexpr std::uint8_t kAttrMessageAuthenticator = 80;
inline constexpr std::uint8_t kAttrAcctInterimInterval = 85;
inline constexpr std::uint8_t kAttrNasPortId = 87;

// Vendor attributes (inside Vendor-Specific).
inline constexpr std::uint32_t kVendorMikrotik = 14988;
inline constexpr std::uint8_t kMikrotikRateLimit = 8;
inline constexpr std::uint8_t kMikrotikHostIp = 10;
inline constexpr std::uint8_t kMikrotikQuotaLow = 17;
inline constexpr std::uint8_t kMikrotikQuotaHigh = 18;
inline constexpr std::uint32_t kVendorWispr = 14122;
inline constexpr std::uint8_t kWisprMaxUp = 7;
inline constexpr std::uint8_t kWisprMaxDown = 8;

// Acct-Status-Type values.
inline constexpr std::uint32_t kAcctStart = 1;
inline constexpr std::uint32_t kAcctStop = 2;
inline constexpr std::uint32_t kAcctInterimUpdate = 3;
inline constexpr std::uint32_t kAcctAccountingOn = 7;

// Acct-Terminate-Cause values.
inline constexpr std::uint32_t kCauseUserRequest = 1;
inline constexpr std::uint32_t kCauseIdleTimeout = 4;
inline constexpr std::uint32_t kCauseSessionTimeout = 5;
inline constexpr std::uint32_t kCauseAdminReset = 6;
inline constexpr std::uint32_t kCauseHostRequest = 18;

// NAS settings. Filled by main at start-up before the handle is made; read-only afterwards.
// Addresses are in network byte order.
struct radius_nas {
  in_addr_t listen_addr = INADDR_ANY;
  in_addr_t server1 = 0;
  in_addr_t server2 = 0;  // 0.0.0.0 when rad_server2 is not a valid address
  std::uint16_t auth_port = 0;
  std::uint16_t acct_port = 0;
  std::string secret;
  std::string nas_id;  // LAN bridge MAC, upper-case pairs joined by "-"
  in_addr_t nas_ip = 0;
  std::uint32_t nas_port_type = kNasPortTypeWireless;
  std::uint16_t listen_port = kRadiusListenPort;
};
extern radius_nas g_radius_nas;

struct radius_client;  // the handle; private to the RADIUS client

// The daemon's one handle, made by main at start-up; null before.
extern radius_client* g_radius;

// Reply callback: reply is null when the request was dropped unanswered.
using radius_reply_cb = int (*)(radius_client* client, const radius_packet* reply,
                                const radius_packet& request, std::uintptr_t cookie);
// Request callback for Disconnect- and CoA-Requests from a configured server.
using radius_request_cb = int (*)(radius_client* client, const radius_packet& request,
                                  const sockaddr_in& from);

// ---- packets ----

// Packet length from the header.
std::uint16_t radius_packet_length(const radius_packet& packet);
// Starts a packet: zeroes the buffer, sets code and length 20 and a random authenticator.
int radius_default_pack(radius_client* client, radius_packet& packet, std::uint8_t code);
// Appends one attribute. data not null: data_len bytes; data null and data_len not 0: that many
// zero bytes; both null/0: the 4-byte integer int_value. vendor_* matter only for type 26.
// User-Password values are hidden with the packet's authenticator and the client's secret.
int radius_add_attr(radius_client* client, radius_packet& packet, std::uint8_t type,
                    std::uint32_t vendor_id, std::uint8_t vendor_type, std::uint32_t int_value,
                    const void* data, std::uint16_t data_len);
// The index-th (from 0) attribute of type (for 26: of that vendor id and type). On success *out
// points at its type byte (for 26: at the vendor type byte), so the value starts at (*out)[2]
// and (*out)[1] - 2 is its length. -1 when there is none or the attribute list is malformed.
int radius_find_attr(const radius_packet& packet, const std::uint8_t** out, std::uint8_t type,
                     std::uint32_t vendor_id, std::uint8_t vendor_type, int index);
// The first such attribute as a 4-byte integer; -1 when absent or not 4 bytes long.
int radius_get_u32(const radius_packet& packet, std::uint8_t type, std::uint32_t vendor_id,
                   std::uint8_t vendor_type, std::uint32_t& out);
// The first such attribute's value bytes as a text of their own length; -1 when absent.
int radius_get_text(const radius_packet& packet, std::uint8_t type, std::uint32_t vendor_id,
                    std::uint8_t vendor_type, std::string& out);

// ---- the handle ----

// Makes a handle with its socket bound to listen_addr:listen_port.
int radius_create(radius_client** out, in_addr_t listen_addr, std::uint16_t listen_port);
// Closes the socket and frees the handle. The daemon's handle lives for the whole run; tests
// and benchmarks make and end their own.
void radius_destroy(radius_client* client);
// Servers, ports (0 gives 1812 and 1813) and the secret (cut to 128 bytes).
int radius_configure(radius_client* client, in_addr_t server1, in_addr_t server2,
                     std::uint16_t auth_port, std::uint16_t acct_port, const std::string& secret);
void radius_set_auth_reply_cb(radius_client* client, radius_reply_cb cb);
void radius_set_acct_reply_cb(radius_client* client, radius_reply_cb cb);
void radius_set_coa_request_cb(radius_client* client, radius_request_cb cb);
// When set, Access-Accept, -Reject and -Challenge without a Message-Authenticator are refused.
// Every Access-Request carries one, and every received one is checked, either way.
void radius_set_msgauth_required(radius_client* client, bool required);
// The handle's UDP socket, for waiting on it (tests, benchmarks).
int radius_socket_fd(const radius_client* client);

// Gives the request its identifier and queue slot and sends it once; an Access-Request gets a
// Message-Authenticator when it has none. The caller's packet then carries the identifier.
// An Interim-Update or Stop takes the place of the Interim-Updates of its session still queued,
// an Accounting-On that of the queued Accounting-On with its NAS-Identifier.
// When every slot is taken, a Start, Stop or Accounting-On takes the slot of the oldest queued
// Interim-Update, or else waits on disk (see radius_set_spool_dir) and returns 0 without an
// identifier. -1 when the request could not be queued (nothing queued, the identifier is not
// valid). A request whose first send failed stays queued and is sent again.
int radius_send_request(radius_client* client, radius_packet& packet, std::uintptr_t cookie);
// Sends the queued Access-Request `id` queued with `cookie` again as it is (after two sends to
// one server, to the other). -1 when no such request is queued.
int radius_resend(radius_client* client, std::uint8_t id, std::uintptr_t cookie);
// Takes that Access-Request out, unanswered and without a callback.
void radius_cancel(radius_client* client, std::uint8_t id, std::uintptr_t cookie);
// The timer's duty, once a second: every Accounting-Request whose wait has passed goes out
// again with its Acct-Delay-Time brought up to date, so under a new identifier and
// authenticator (the other server after two sends to one); its next wait is twice as long, up
// to 60 s. Access-Requests older than their lifetime are dropped with a null reply. Requests
// kept on disk come back while the queue has room. Returns the number of datagrams sent.
int radius_retransmit(radius_client* client, std::chrono::steady_clock::time_point now);
// Where Accounting-Requests beyond the queue are kept: made when missing (mode 0700); refused
// (-1, nothing kept on disk) when it is not a directory of this user that only it may write.
// Requests an earlier run left there are taken up.
int radius_set_spool_dir(radius_client* client, const std::string& dir);
// Requests queued, and kept on disk.
std::size_t radius_queued(radius_client* client);
std::size_t radius_spooled(radius_client* client);
// The clock of the replay memory of server requests (tests move it on).
void radius_set_clock(radius_client* client, std::chrono::steady_clock::time_point (*clock)());
// Resends every queued request in turn and drops the first that has been sent 6 times. The
// daemon no longer calls it (radius_retransmit keeps accounting until it is answered); tests
// and benchmarks flush with it.
int radius_timeout1(radius_client* client);

// The queue-full alarm that the timer's flush serves.
void radius_alarm_set(int value);
int radius_alarm_get();

// ---- reception ----

// Blocks for one datagram, checks it and hands it to its callback; -1 when it was refused.
int radius_ind(radius_client* client);
// Sends the answer (code 41, 42, 44 or 45, identifier already set) to a server's request.
int radius_coa_reply(radius_client* client, radius_packet& answer, const sockaddr_in& to,
                     const std::uint8_t* request_authenticator);
