// The transport's pure codec: addresses, connect tokens, challenge tokens, packets and the
// replay window. No sockets, no clocks, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cluster/transport/netcode.h"

namespace netcode_wire {

inline constexpr std::size_t kVersionBytes = 13;
inline constexpr char kVersion[kVersionBytes + 1] = "NETCODE 1.02";
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTokenNonceBytes = 24;
inline constexpr std::size_t kMacBytes = 16;
inline constexpr std::size_t kPrivatePlainBytes = 1008;
inline constexpr std::size_t kPrivateSealedBytes = kPrivatePlainBytes + kMacBytes;  // 1024
inline constexpr std::size_t kChallengePlainBytes = 284;
inline constexpr std::size_t kChallengeSealedBytes = kChallengePlainBytes + kMacBytes;  // 300
inline constexpr std::size_t kChallengeBodyBytes = 8 + kChallengeSealedBytes;           // 308
inline constexpr std::size_t kKeepAliveBodyBytes = 8;
inline constexpr std::size_t kRequestBytes =
    1 + kVersionBytes + 8 + 8 + kTokenNonceBytes + kPrivateSealedBytes;  // 1078
inline constexpr std::size_t kMinPacketBytes = 18;
inline constexpr std::uint64_t kNeverExpires = ~std::uint64_t{0};

enum packet_type : std::uint8_t {
  kRequest = 0,
  kDenied = 1,
  kChallenge = 2,
  kResponse = 3,
  kKeepAlive = 4,
  kPayload = 5,
  kDisconnect = 6,
};

using key_t = std::uint8_t[kNetcodeKeyBytes];

// Fields shared by the token and its private part.
struct address_list {
  int count = 0;
  netcode_address_t addresses[kNetcodeMaxServersPerToken];
};

struct private_part {
  std::uint64_t client_id = 0;
  std::int32_t timeout_s = 0;
  address_list servers;
  std::uint8_t c2s_key[kNetcodeKeyBytes] = {};
  std::uint8_t s2c_key[kNetcodeKeyBytes] = {};
  std::uint8_t user_data[kNetcodeUserDataBytes] = {};
};

struct connect_token {
  std::uint64_t protocol_id = 0;
  std::uint64_t creation = 0;
  std::uint64_t expiry = 0;
  std::uint8_t nonce[kTokenNonceBytes] = {};
  std::uint8_t sealed_private[kPrivateSealedBytes] = {};
  std::int32_t timeout_s = 0;
  address_list servers;
  std::uint8_t c2s_key[kNetcodeKeyBytes] = {};
  std::uint8_t s2c_key[kNetcodeKeyBytes] = {};
};

// Address record <-> wire (7 or 19 bytes). read_address advances `offset` on success.
std::size_t write_address(std::uint8_t* out, const netcode_address_t& address);
bool read_address(std::span<const std::uint8_t> in, std::size_t& offset,
                  netcode_address_t& address);
// Count u32 then addresses; the count must be 1 to 32.
std::size_t write_address_list(std::uint8_t* out, const address_list& list);
bool read_address_list(std::span<const std::uint8_t> in, std::size_t& offset, address_list& list);

// The private part before sealing (kPrivatePlainBytes) and back. nullopt for a bad address list.
void write_private_part(const private_part& part, std::uint8_t* plain);
std::optional<private_part> read_private_part(std::span<const std::uint8_t> plain);
bool seal_private_part(std::uint8_t* plain_then_sealed, std::uint64_t protocol_id,
                       std::uint64_t expiry, const std::uint8_t* nonce, const std::uint8_t* key);
bool open_private_part(std::uint8_t* sealed_then_plain, std::uint64_t protocol_id,
                       std::uint64_t expiry, const std::uint8_t* nonce, const std::uint8_t* key);

// The whole token (kNetcodeConnectTokenBytes) and back; reading checks VERSION, that creation is
// not after expiry and that the address list is well formed (it does not open the private part).
void write_connect_token(const connect_token& token, std::uint8_t* out);
std::optional<connect_token> read_connect_token(std::span<const std::uint8_t> in);

// Challenge token: client id and user data, sealed under the challenge key and N(number).
void write_challenge_token(std::uint64_t client_id, const std::uint8_t* user_data,
                           std::uint8_t* plain);
bool seal_challenge_token(std::uint8_t* plain_then_sealed, std::uint64_t number,
                          const std::uint8_t* key);
bool open_challenge_token(std::uint8_t* sealed_then_plain, std::uint64_t number,
                          const std::uint8_t* key);

// The request datagram (kRequestBytes) a client sends for its token.
void write_request(const connect_token& token, std::uint8_t* out);

// A sealed packet of types 1 to 6; returns its size (at most kNetcodeMaxPacketBytes).
std::size_t write_packet(packet_type type, std::uint64_t sequence,
                         std::span<const std::uint8_t> body, std::uint64_t protocol_id,
                         const std::uint8_t* key, std::uint8_t* out);

// Replay protection: refuses sequences seen before or too old.
class replay_window {
 public:
  void reset();
  bool already_received(std::uint64_t sequence) const;
  void enter(std::uint64_t sequence);

 private:
  static constexpr std::size_t kCells = 256;
  std::uint64_t top_ = 0;
  std::uint64_t cells_[kCells];
  bool filled_[kCells] = {};
};

struct read_result {
  packet_type type = kDenied;
  std::uint64_t sequence = 0;
  std::span<const std::uint8_t> body;  // points into the caller's (decrypted) buffer
};

// Checks 2 to 7 of a received packet of types 1 to 6, in order. `allowed` has bit t set for
// each type the other side sends. The body is opened in place in `data`. `window` (may be null)
// is consulted and filled for types 4 to 6 only. nullopt drops the datagram.
std::optional<read_result> read_packet(std::span<std::uint8_t> data, unsigned allowed,
                                       std::uint64_t protocol_id, const std::uint8_t* key,
                                       replay_window* window);

// A request's fields (check 1 of the server's request rules: size, VERSION, protocol id). The
// private part is then opened with open_private_part on a copy.
struct request_view {
  std::uint64_t expiry = 0;
  const std::uint8_t* nonce = nullptr;
  const std::uint8_t* sealed_private = nullptr;
};
std::optional<request_view> read_request(std::span<const std::uint8_t> data,
                                         std::uint64_t protocol_id);

// Little-endian helpers.
void put_u16(std::uint8_t* p, std::uint16_t v);
void put_u32(std::uint8_t* p, std::uint32_t v);
void put_u64(std::uint8_t* p, std::uint64_t v);
std::uint16_t get_u16(const std::uint8_t* p);
std::uint32_t get_u32(const std::uint8_t* p);
std::uint64_t get_u64(const std::uint8_t* p);

}  // namespace netcode_wire
