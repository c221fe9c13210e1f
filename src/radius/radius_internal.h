// The handle's insides and the digest helpers, shared by the files of the RADIUS client only.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "radius/radius.h"

// Transmissions of a queued request after which the flush drops it.
inline constexpr int kRadiusMaxSends = 6;
// The flush's resend that goes to the other server (its third retransmission).
inline constexpr int kRadiusFailoverSends = 2;
// An unanswered Accounting-Request is sent again after the first wait, each wait twice the one
// before, up to the longest; it stays queued until it is answered.
inline constexpr std::chrono::seconds kRadiusAcctFirstWait{3};
inline constexpr std::chrono::seconds kRadiusAcctLongestWait{60};
// An Access-Request nobody resent or took out for this long is dropped (null reply): its login
// gave up long before.
inline constexpr std::chrono::seconds kRadiusAccessLifetime{15};
// Free slots kept for new requests while requests kept on disk come back into the queue.
inline constexpr int kRadiusSpoolReserve = 32;
// How far a server request's Event-Timestamp may be from the gateway's clock (RFC 5176 servers'
// common default).
inline constexpr std::chrono::seconds kRadiusReplayWindow{300};
// How long a server request is remembered (server, identifier, authenticator), and how many at
// most, the oldest going first: a copy gets the same answer again and acts no more, also one
// without an Event-Timestamp captured long before.
inline constexpr std::chrono::hours kRadiusReplayMemory{24};
inline constexpr std::size_t kRadiusReplayMaxEntries = 4096;
// Lines a sender's dropped datagrams may log per second; the rest are counted in the next one.
inline constexpr std::chrono::seconds kRadiusDropLogInterval{1};
// Senders whose drop lines are limited one by one; the others share one limit.
inline constexpr std::size_t kRadiusDropLogSenders = 64;
inline constexpr std::size_t kMessageAuthenticatorBytes = 16;
inline constexpr std::size_t kPasswordWorkBytes = 128;

using radius_digest = std::array<std::uint8_t, 16>;

struct radius_queue_slot {
  int busy = 0;
  std::uintptr_t cookie = 0;
  int sends = 0;   // retransmissions so far
  int server = 0;  // 0: server1, 1: server2
  radius_packet packet{};
  int next = -1;
  int prev = -1;
  // When the request was made (its Acct-Delay-Time counts from here), when it is sent again
  // unless answered, and the wait before that.
  std::chrono::steady_clock::time_point made_at{};
  std::chrono::steady_clock::time_point due{};
  std::chrono::seconds wait{0};
  std::uint32_t status = 0;  // Acct-Status-Type of an Accounting-Request, else 0
  std::string session_id;    // its Acct-Session-Id
};

struct radius_seen_request {
  in_addr_t from = 0;
  std::uint8_t id = 0;
  radius_digest authenticator{};
  std::chrono::steady_clock::time_point at;
  std::vector<std::uint8_t> answer;  // empty until the request was answered
};

// Drop lines of one sender: when the last went out and how many were held back since.
struct radius_drop_log {
  std::chrono::steady_clock::time_point last_line{};
  unsigned long held_back = 0;
};

struct radius_client {
  int socket = -1;
  std::FILE* random = nullptr;  // /dev/urandom
  in_addr_t listen_addr = 0;
  std::uint16_t listen_port = 0;
  // Written only by radius_configure at start-up.
  std::uint16_t auth_port = 0;
  std::uint16_t acct_port = 0;
  in_addr_t server1 = 0;
  in_addr_t server2 = 0;
  std::array<std::uint8_t, kRadiusSecretMaxBytes> secret{};
  std::size_t secret_len = 0;
  std::atomic<bool> msgauth_required{false};
  radius_reply_cb auth_reply_cb = nullptr;
  radius_reply_cb acct_reply_cb = nullptr;
  radius_request_cb request_cb = nullptr;

  // Guards current_server, next_id, the queue and its list. Never held while a callback runs.
  std::mutex mutex;
  int current_server = 0;
  std::uint8_t next_id = 0;
  int first = -1;
  int last = -1;
  std::array<radius_queue_slot, kRadiusQueueSlots> queue{};
  // Accounting-Requests beyond the queue wait as files here (empty: no such directory), each
  // named by a sequence number so that they come back in order.
  std::string spool_dir;
  std::size_t spooled = 0;
  std::uint64_t spool_next = 0;

  // Disconnect- and CoA-Requests accepted lately and their answers; used by the listener thread
  // only.
  std::deque<radius_seen_request> seen;
  // The listener's clock for the replay memory; tests move it on.
  std::chrono::steady_clock::time_point (*clock)() = std::chrono::steady_clock::now;
  // Drop lines by sender (0.0.0.0 stands for every sender beyond kRadiusDropLogSenders); used
  // by the listener thread only.
  std::unordered_map<in_addr_t, radius_drop_log> drop_logs;

  std::span<const std::uint8_t> secret_bytes() const { return {secret.data(), secret_len}; }
};

// MD5 over the concatenation of the pieces.
radius_digest md5_of(std::initializer_list<std::span<const std::uint8_t>> pieces);
// HMAC-MD5 (RFC 2104); a key longer than 64 bytes is replaced by its MD5.
radius_digest hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Compares in time that does not depend on where the bytes differ.
bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// The wire bytes of the packet: its first `length` bytes.
std::span<const std::uint8_t> packet_bytes(const radius_packet& packet);
void set_packet_length(radius_packet& packet, std::uint16_t length);

// True when the attributes fill exactly the bytes behind the header, each with a length of at
// least 2. Every reading operation also checks lengths itself.
bool radius_attributes_well_formed(const radius_packet& packet);

// Accounting-Request authenticator: MD5 over the packet with 16 zero bytes in place, then the
// secret.
void radius_acct_request_auth(const radius_client& client, radius_packet& packet);
// A reply's authenticator against the request it answers.
bool radius_check_response_auth(const radius_client& client, const radius_packet& reply,
                                const radius_packet& request);
// A Disconnect- or CoA-Request's authenticator (16 zero bytes in place).
bool radius_check_request_auth(const radius_client& client, const radius_packet& request);
// Answer authenticator: MD5 over the answer, which carries the request authenticator, and the
// secret.
void radius_response_auth(const radius_client& client, radius_packet& answer);
// Fills the Message-Authenticator the packet carries (none: nothing), over the packet as it
// stands.
void radius_message_authenticator(const radius_client& client, radius_packet& packet);
// Checks the Message-Authenticator of a received packet computed with `authenticator` in the
// header's place (the request's for a reply, zeros for a server's request). 1: present and
// right, 0: absent, -1: present and wrong or malformed.
int radius_check_message_authenticator(const radius_client& client, const radius_packet& packet,
                                       const std::uint8_t* authenticator);
// Hides a User-Password (RFC 2865 5.2) into `work`; -1 when it does not fit.
int radius_pwencode(std::uint8_t* work, std::size_t work_size, std::size_t& out_len,
                    const std::uint8_t* password, std::size_t password_len,
                    const std::uint8_t* request_authenticator, const std::uint8_t* secret,
                    std::size_t secret_len);

// Queue operations; the caller holds client->mutex.
int radius_queue_take(radius_client* client, int id, radius_packet& out_packet,
                      std::uintptr_t& out_cookie);
int radius_queue_requeue(radius_client* client, int id);

struct client_record;
// Stop with Acct-Session-Id first and the cause given; false when no packet could be started.
bool radius_send_acct_stop_first_id(const client_record& record, std::uint32_t cause);
