#include "cluster/transport/wire.h"

#include <sodium.h>

#include <cstring>

namespace netcode_wire {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

namespace {

void nonce_for(std::uint64_t x, std::uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  put_u64(nonce + 4, x);
}

// VERSION, protocol id and one more u64 (the private part's associated data).
void private_ad(std::uint64_t protocol_id, std::uint64_t expiry, std::uint8_t* ad) {
  std::memcpy(ad, kVersion, kVersionBytes);
  put_u64(ad + kVersionBytes, protocol_id);
  put_u64(ad + kVersionBytes + 8, expiry);
}
constexpr std::size_t kPrivateAdBytes = kVersionBytes + 16;    // 29
constexpr std::size_t kPacketAdBytes = kVersionBytes + 8 + 1;  // 22

void packet_ad(std::uint64_t protocol_id, std::uint8_t prefix, std::uint8_t* ad) {
  std::memcpy(ad, kVersion, kVersionBytes);
  put_u64(ad + kVersionBytes, protocol_id);
  ad[kVersionBytes + 8] = prefix;
}

int sequence_bytes(std::uint64_t sequence) {
  int n = 1;
  while (n < 8 && (sequence >> (8 * n)) != 0) ++n;
  return n;
}

std::size_t body_size_min(packet_type type) {
  switch (type) {
    case kChallenge:
    case kResponse:
      return kChallengeBodyBytes;
    case kKeepAlive:
      return kKeepAliveBodyBytes;
    case kPayload:
      return 1;
    default:
      return 0;
  }
}
std::size_t body_size_max(packet_type type) {
  return type == kPayload ? static_cast<std::size_t>(kNetcodeMaxPayloadBytes) : body_size_min(type);
}

}  // namespace

std::size_t write_address(std::uint8_t* out, const netcode_address_t& address) {
  if (address.type == kNetcodeAddressIpv4) {
    out[0] = 1;
    std::memcpy(out + 1, address.bytes, 4);
    put_u16(out + 5, address.port);
    return 7;
  }
  out[0] = 2;
  for (int i = 0; i < 8; ++i)
    put_u16(out + 1 + 2 * i,
            static_cast<std::uint16_t>((address.bytes[2 * i] << 8) | address.bytes[2 * i + 1]));
  put_u16(out + 17, address.port);
  return 19;
}

bool read_address(std::span<const std::uint8_t> in, std::size_t& offset,
                  netcode_address_t& address) {
  if (offset >= in.size()) return false;
  const std::uint8_t* p = in.data() + offset;
  std::size_t left = in.size() - offset;
  address = netcode_address_t{};
  if (p[0] == 1) {
    if (left < 7) return false;
    address.type = kNetcodeAddressIpv4;
    std::memcpy(address.bytes, p + 1, 4);
    address.port = get_u16(p + 5);
    offset += 7;
    return true;
  }
  if (p[0] == 2) {
    if (left < 19) return false;
    address.type = kNetcodeAddressIpv6;
    for (int i = 0; i < 8; ++i) {
      std::uint16_t group = get_u16(p + 1 + 2 * i);
      address.bytes[2 * i] = static_cast<std::uint8_t>(group >> 8);
      address.bytes[2 * i + 1] = static_cast<std::uint8_t>(group);
    }
    address.port = get_u16(p + 17);
    offset += 19;
    return true;
  }
  return false;
}

std::size_t write_address_list(std::uint8_t* out, const address_list& list) {
  put_u32(out, static_cast<std::uint32_t>(list.count));
  std::size_t n = 4;
  for (int i = 0; i < list.count; ++i) n += write_address(out + n, list.addresses[i]);
  return n;
}

bool read_address_list(std::span<const std::uint8_t> in, std::size_t& offset, address_list& list) {
  if (offset + 4 > in.size()) return false;
  std::uint32_t count = get_u32(in.data() + offset);
  if (count < 1 || count > static_cast<std::uint32_t>(kNetcodeMaxServersPerToken)) return false;
  std::size_t at = offset + 4;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!read_address(in, at, list.addresses[i])) return false;
  list.count = static_cast<int>(count);
  offset = at;
  return true;
}

void write_private_part(const private_part& part, std::uint8_t* plain) {
  std::memset(plain, 0, kPrivatePlainBytes);
  put_u64(plain, part.client_id);
  put_u32(plain + 8, static_cast<std::uint32_t>(part.timeout_s));
  std::size_t n = 12 + write_address_list(plain + 12, part.servers);
  std::memcpy(plain + n, part.c2s_key, kNetcodeKeyBytes);
  std::memcpy(plain + n + 32, part.s2c_key, kNetcodeKeyBytes);
  std::memcpy(plain + n + 64, part.user_data, kNetcodeUserDataBytes);
}

std::optional<private_part> read_private_part(std::span<const std::uint8_t> plain) {
  if (plain.size() < kPrivatePlainBytes) return std::nullopt;
  plain = plain.first(kPrivatePlainBytes);
  private_part part;
  part.client_id = get_u64(plain.data());
  part.timeout_s = static_cast<std::int32_t>(get_u32(plain.data() + 8));
  std::size_t at = 12;
  if (!read_address_list(plain, at, part.servers)) return std::nullopt;
  if (at + 64 + kNetcodeUserDataBytes > plain.size()) return std::nullopt;
  std::memcpy(part.c2s_key, plain.data() + at, kNetcodeKeyBytes);
  std::memcpy(part.s2c_key, plain.data() + at + 32, kNetcodeKeyBytes);
  std::memcpy(part.user_data, plain.data() + at + 64, kNetcodeUserDataBytes);
  return part;
}

bool seal_private_part(std::uint8_t* buffer, std::uint64_t protocol_id, std::uint64_t expiry,
                       const std::uint8_t* nonce, const std::uint8_t* key) {
  std::uint8_t ad[kPrivateAdBytes];
  private_ad(protocol_id, expiry, ad);
  unsigned long long sealed = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(buffer, &sealed, buffer, kPrivatePlainBytes, ad,
                                                    sizeof ad, nullptr, nonce, key) == 0 &&
         sealed == kPrivateSealedBytes;
}

bool open_private_part(std::uint8_t* buffer, std::uint64_t protocol_id, std::uint64_t expiry,
                       const std::uint8_t* nonce, const std::uint8_t* key) {
  std::uint8_t ad[kPrivateAdBytes];
  private_ad(protocol_id, expiry, ad);
  unsigned long long opened = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(buffer, &opened, nullptr, buffer,
                                                    kPrivateSealedBytes, ad, sizeof ad, nonce,
                                                    key) == 0 &&
         opened == kPrivatePlainBytes;
}

void write_connect_token(const connect_token& token, std::uint8_t* out) {
  std::memset(out, 0, kNetcodeConnectTokenBytes);
  std::memcpy(out, kVersion, kVersionBytes);
  put_u64(out + 13, token.protocol_id);
  put_u64(out + 21, token.creation);
  put_u64(out + 29, token.expiry);
  std::memcpy(out + 37, token.nonce, kTokenNonceBytes);
  std::memcpy(out + 61, token.sealed_private, kPrivateSealedBytes);
  put_u32(out + 1085, static_cast<std::uint32_t>(token.timeout_s));
  std::size_t n = 1089 + write_address_list(out + 1089, token.servers);
  std::memcpy(out + n, token.c2s_key, kNetcodeKeyBytes);
  std::memcpy(out + n + 32, token.s2c_key, kNetcodeKeyBytes);
}

std::optional<connect_token> read_connect_token(std::span<const std::uint8_t> in) {
  if (in.size() < static_cast<std::size_t>(kNetcodeConnectTokenBytes)) return std::nullopt;
  in = in.first(kNetcodeConnectTokenBytes);
  if (std::memcmp(in.data(), kVersion, kVersionBytes) != 0) return std::nullopt;
  connect_token token;
  token.protocol_id = get_u64(in.data() + 13);
  token.creation = get_u64(in.data() + 21);
  token.expiry = get_u64(in.data() + 29);
  if (token.creation > token.expiry) return std::nullopt;
  std::memcpy(token.nonce, in.data() + 37, kTokenNonceBytes);
  std::memcpy(token.sealed_private, in.data() + 61, kPrivateSealedBytes);
  token.timeout_s = static_cast<std::int32_t>(get_u32(in.data() + 1085));
  std::size_t at = 1089;
  if (!read_address_list(in, at, token.servers)) return std::nullopt;
  if (at + 64 > in.size()) return std::nullopt;
  std::memcpy(token.c2s_key, in.data() + at, kNetcodeKeyBytes);
  std::memcpy(token.s2c_key, in.data() + at + 32, kNetcodeKeyBytes);
  return token;
}

void write_challenge_token(std::uint64_t client_id, const std::uint8_t* user_data,
                           std::uint8_t* plain) {
  std::memset(plain, 0, kChallengePlainBytes);
  put_u64(plain, client_id);
  std::memcpy(plain + 8, user_data, kNetcodeUserDataBytes);
}

bool seal_challenge_token(std::uint8_t* buffer, std::uint64_t number, const std::uint8_t* key) {
  std::uint8_t nonce[kNonceBytes];
  nonce_for(number, nonce);
  unsigned long long sealed = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(buffer, &sealed, buffer, kChallengePlainBytes,
                                                   nullptr, 0, nullptr, nonce, key) == 0;
}

bool open_challenge_token(std::uint8_t* buffer, std::uint64_t number, const std::uint8_t* key) {
  std::uint8_t nonce[kNonceBytes];
  nonce_for(number, nonce);
  unsigned long long opened = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(
             buffer, &opened, nullptr, buffer, kChallengeSealedBytes, nullptr, 0, nonce, key) == 0;
}

void write_request(const connect_token& token, std::uint8_t* out) {
  out[0] = kRequest;
  std::memcpy(out + 1, kVersion, kVersionBytes);
  put_u64(out + 14, token.protocol_id);
  put_u64(out + 22, token.expiry);
  std::memcpy(out + 30, token.nonce, kTokenNonceBytes);
  std::memcpy(out + 54, token.sealed_private, kPrivateSealedBytes);
}

std::optional<request_view> read_request(std::span<const std::uint8_t> data,
                                         std::uint64_t protocol_id) {
  if (data.size() != kRequestBytes || data[0] != kRequest) return std::nullopt;
  if (std::memcmp(data.data() + 1, kVersion, kVersionBytes) != 0) return std::nullopt;
  if (get_u64(data.data() + 14) != protocol_id) return std::nullopt;
  request_view view;
  view.expiry = get_u64(data.data() + 22);
  view.nonce = data.data() + 30;
  view.sealed_private = data.data() + 54;
  return view;
}

std::size_t write_packet(packet_type type, std::uint64_t sequence,
                         std::span<const std::uint8_t> body, std::uint64_t protocol_id,
                         const std::uint8_t* key, std::uint8_t* out) {
  int n = sequence_bytes(sequence);
  std::uint8_t prefix = static_cast<std::uint8_t>(16 * n + type);
  out[0] = prefix;
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  std::uint8_t* sealed = out + 1 + n;
  if (!body.empty()) std::memmove(sealed, body.data(), body.size());
  std::uint8_t ad[kPacketAdBytes];
  packet_ad(protocol_id, prefix, ad);
  std::uint8_t nonce[kNonceBytes];
  nonce_for(sequence, nonce);
  unsigned long long sealed_bytes = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &sealed_bytes, sealed, body.size(), ad,
                                            sizeof ad, nullptr, nonce, key);
  return 1 + static_cast<std::size_t>(n) + static_cast<std::size_t>(sealed_bytes);
}

void replay_window::reset() {
  top_ = 0;
  std::memset(filled_, 0, sizeof filled_);
}

bool replay_window::already_received(std::uint64_t sequence) const {
  if (top_ >= kCells && sequence <= top_ - kCells) return true;
  std::size_t cell = sequence % kCells;
  return filled_[cell] && cells_[cell] >= sequence;
}

void replay_window::enter(std::uint64_t sequence) {
  std::size_t cell = sequence % kCells;
  cells_[cell] = sequence;
  filled_[cell] = true;
  if (sequence > top_) top_ = sequence;
}

std::optional<read_result> read_packet(std::span<std::uint8_t> data, unsigned allowed,
                                       std::uint64_t protocol_id, const std::uint8_t* key,
                                       replay_window* window) {
  if (data.size() < kMinPacketBytes || data.size() > kNetcodeMaxPacketBytes) return std::nullopt;
  std::uint8_t prefix = data[0];
  auto type = static_cast<packet_type>(prefix & 0x0f);
  if (type < kDenied || type > kDisconnect || (allowed & (1u << type)) == 0) return std::nullopt;
  std::size_t n = prefix >> 4;
  if (n < 1 || n > 8 || data.size() < n + 17) return std::nullopt;
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < n; ++i) sequence |= std::uint64_t{data[1 + i]} << (8 * i);
  bool windowed = type >= kKeepAlive;
  if (windowed && window && window->already_received(sequence)) return std::nullopt;
  std::uint8_t ad[kPacketAdBytes];
  packet_ad(protocol_id, prefix, ad);
  std::uint8_t nonce[kNonceBytes];
  nonce_for(sequence, nonce);
  std::uint8_t* sealed = data.data() + 1 + n;
  std::size_t sealed_bytes = data.size() - 1 - n;
  // Open into a copy so a packet that fails leaves the caller's bytes as they came.
  std::uint8_t plain[kNetcodeMaxPacketBytes];
  unsigned long long opened = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain, &opened, nullptr, sealed, sealed_bytes, ad,
                                                sizeof ad, nonce, key) != 0)
    return std::nullopt;
  if (windowed && window) window->enter(sequence);
  if (opened < body_size_min(type) || opened > body_size_max(type)) return std::nullopt;
  std::memcpy(sealed, plain, opened);
  read_result result;
  result.type = type;
  result.sequence = sequence;
  result.body = std::span<const std::uint8_t>(sealed, opened);
  return result;
}

}  // namespace netcode_wire
