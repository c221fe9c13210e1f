// Packets and attributes in wire format, password hiding and the authenticators.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "radius/radius_internal.h"

namespace {

// Builds and reads RADIUS packets in fixed-size buffers and computes the MD5 and HMAC-MD5 digests
// that bind them to the shared secret. radius_default_pack starts a packet with its header and a
// random authenticator; radius_add_attr appends at the offset the length field gives, so that
// field doubles as the write position. Readers take their bounds from attributes_end and walk the
// attributes from the end of the header. Attributes and identifier must be final before the
// digests are filled in, and the Message-Authenticator comes before the header's digest, which
// covers it. Nothing is kept between calls.
constexpr std::size_t kHmacBlockBytes = 64;
constexpr std::size_t kVendorHeaderBytes = 6;  // vendor id and the sub-attribute's type, length
// The code, the identifier and the two length bytes come first.
constexpr std::size_t kAuthenticatorOffset = 4;

// Network byte order: the bytes 0x01, 0x2c read as 300.
std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before the shift, because a plain byte promotes to int and a value of 128
// or more shifted by 24 would not fit in it.
std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The packet's attribute bytes, bounded by both the length field and the buffer.
std::size_t attributes_end(const radius_packet& packet) {
  // The field can say up to 65535 whatever the buffer holds. No lower bound is applied here, so
  // callers that slice behind the header check the size themselves.
  std::size_t length = radius_packet_length(packet);
  return length > kRadiusPacketBytes ? kRadiusPacketBytes : length;
}

// The packet with `authenticator` in the header's place and the Message-Authenticator's value
// zeroed, as both sides compute it.
radius_digest message_authenticator_over(const radius_client& client, radius_packet copy,
                                         const std::uint8_t* authenticator,
                                         std::size_t value_offset) {
  // Null keeps the authenticator already in the packet, which is how radius_message_authenticator
  // digests a packet as it stands.
  if (authenticator != nullptr)
    std::memcpy(copy.data() + kAuthenticatorOffset, authenticator, kRadiusAuthenticatorBytes);
  // The digest cannot cover itself. The packet came in by value, so the caller's still has the
  // received value to compare with.
  std::memset(copy.data() + value_offset, 0, kMessageAuthenticatorBytes);
  return hmac_md5(client.secret_bytes(), packet_bytes(copy));
}

// Offset of the Message-Authenticator's value; 0 when the packet has none, -1 when it is not
// 16 bytes long.
long message_authenticator_offset(const radius_packet& packet) {
  const std::uint8_t* attr = nullptr;
  // 0 cannot be a real offset, since attributes start behind the header.
  if (radius_find_attr(packet, &attr, kAttrMessageAuthenticator, 0, 0, 0) != 0) return 0;
  // The length byte counts the type and itself too, so a proper one says 18.
  if (attr[1] != kMessageAuthenticatorBytes + 2) return -1;
  return (attr + 2) - packet.data();
}

}  // namespace

// ---- digests ----

radius_digest md5_of(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  // The pieces are fed in order, so the result equals the digest of their concatenation and
  // callers need not build one buffer.
  radius_digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return out;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto piece : pieces) EVP_DigestUpdate(ctx, piece.data(), piece.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

radius_digest hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kHmacBlockBytes> block{};
  if (key.size() > kHmacBlockBytes) {
    // A key longer than a block is replaced by its 16-byte digest; in both cases the rest of the
    // block stays zero.
    const radius_digest hashed = md5_of({key});
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    // An empty key skips the copy, because its data pointer may be null and memcpy does not take
    // null even for zero bytes.
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kHmacBlockBytes> ipad{};
  std::array<std::uint8_t, kHmacBlockBytes> opad{};
  for (std::size_t i = 0; i < kHmacBlockBytes; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // The inner digest covers the data behind the ipad block, the outer one the inner digest behind
  // the opad block.
  const radius_digest inner = md5_of({ipad, data});
  return md5_of({opad, inner});
}

bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  // Differences are gathered over all n bytes with no early exit, so the time taken does not tell
  // how many leading bytes matched.
  for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// ---- packets ----

std::uint16_t radius_packet_length(const radius_packet& packet) { return read_u16(&packet[2]); }

void set_packet_length(radius_packet& packet, std::uint16_t length) {
  packet[2] = static_cast<std::uint8_t>(length >> 8);
  packet[3] = static_cast<std::uint8_t>(length);
}

// The span points into the packet itself and must not outlive it.
std::span<const std::uint8_t> packet_bytes(const radius_packet& packet) {
  return {packet.data(), attributes_end(packet)};
}

int radius_default_pack(radius_client* client, radius_packet& packet, std::uint8_t code) {
  // The identifier stays 0 here; queue_add_locked sets it once a slot is chosen.
  packet.fill(0);
  packet[0] = code;
  set_packet_length(packet, kRadiusHeaderBytes);
  std::uint8_t* authenticator = packet.data() + kAuthenticatorOffset;
  std::size_t got = 0;
  if (client != nullptr && client->random != nullptr) {
    got = std::fread(authenticator, 1, kRadiusAuthenticatorBytes, client->random);
  } else {
    const ssize_t n = getrandom(authenticator, kRadiusAuthenticatorBytes, 0);
    got = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // A short read fails too: the authenticator goes into the mask that hides the password, and its
  // remaining bytes would be zeros.
  if (got < kRadiusAuthenticatorBytes) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "fread() failed");
    return -1;
  }
  return 0;
}

// XORs the password, 16 bytes at a time, with MD5(secret + previous hidden block); the first block
// uses the request authenticator instead. A 20-byte password is padded to 32 bytes and takes two
// rounds.
int radius_pwencode(std::uint8_t* work, std::size_t work_size, std::size_t& out_len,
                    const std::uint8_t* password, std::size_t password_len,
                    const std::uint8_t* request_authenticator, const std::uint8_t* secret,
                    std::size_t secret_len) {
  // A hidden password may fill the whole work area: RFC 2865 allows 128 bytes.
  std::size_t padded = password_len > work_size ? work_size + 1 : (password_len + 15) / 16 * 16;
  // An empty password still takes one block of padding.
  if (padded == 0) padded = 16;
  // With a work area of 128 bytes, a length of 128 stays 128 and passes, while 129 has been turned
  // into the marker 129 and is refused.
  if (padded > work_size) {
    out_len = 0;
    return -1;
  }
  std::memset(work, 0, work_size);
  if (password_len > 0) std::memcpy(work, password, password_len);
  out_len = padded;
  const std::span<const std::uint8_t> key{secret, secret_len};
  const std::uint8_t* chain = request_authenticator;
  for (std::size_t offset = 0; offset < padded; offset += 16) {
    const radius_digest b = md5_of({key, std::span<const std::uint8_t>{chain, 16}});
    for (std::size_t i = 0; i < 16; ++i) work[offset + i] ^= b[i];
    // The next mask depends on the hidden bytes, so this has to follow the XOR.
    chain = work + offset;
  }
  return 0;
}

int radius_add_attr(radius_client* client, radius_packet& packet, std::uint8_t type,
                    std::uint32_t vendor_id, std::uint8_t vendor_type, std::uint32_t int_value,
                    const void* data, std::uint16_t data_len) {
  std::array<std::uint8_t, kPasswordWorkBytes> hidden{};
  // The mask is made from the authenticator in the packet, so radius_default_pack must have run
  // and the authenticator must not change afterwards.
  if (type == kAttrUserPassword) {
    if (client == nullptr) return -1;
    std::size_t hidden_len = 0;
    if (radius_pwencode(hidden.data(), hidden.size(), hidden_len,
                        static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : data_len,
                        packet.data() + kAuthenticatorOffset, client->secret.data(),
                        client->secret_len) != 0) {
      log_msg(kLogError, kWhereRadius, __LINE__, 0, "Password too long!");
      return -1;
    }
    // From here the value is the hidden block, which lives in this function's own array until it
    // is copied below.
    data = hidden.data();
    data_len = static_cast<std::uint16_t>(hidden_len);
  }
  // Length 0 stands for a 4-byte value: int_value in network order or, when data is given, the
  // four bytes there. Null data with a length reserves that many zeros, as for a
  // Message-Authenticator.
  const std::size_t value_len = data_len == 0 ? 4 : data_len;
  const bool vendor = type == kAttrVendorSpecific;
  // The one-byte length counts the header as well, which leaves at most 253 value bytes, or 247
  // behind the vendor header.
  if (value_len > kRadiusAttrValueMaxBytes || (vendor && value_len > kRadiusVendorValueMaxBytes)) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "Data too long!");
    return -1;
  }
  const std::size_t length = radius_packet_length(packet);
  const std::size_t header = vendor ? 2 + kVendorHeaderBytes : 2;
  if (length < kRadiusHeaderBytes || length + value_len + header > kRadiusPacketBytes) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "No more space!");
    return -1;
  }
  std::uint8_t* p = packet.data() + length;
  p[0] = type;
  // A 4-byte vendor value has header 8, so this byte is 12 and the sub-attribute's own length
  // below is 6.
  p[1] = static_cast<std::uint8_t>(value_len + header);
  if (vendor) {
    write_u32(p + 2, vendor_id);
    p[6] = vendor_type;
    p[7] = static_cast<std::uint8_t>(value_len + 2);
  }
  std::uint8_t* value = p + header;
  if (data != nullptr)
    std::memcpy(value, data, value_len);
  else if (data_len != 0)
    std::memset(value, 0, value_len);
  else
    write_u32(value, int_value);
  // Written last and after every check, so a refused attribute leaves the packet as it was.
  set_packet_length(packet, static_cast<std::uint16_t>(length + header + value_len));
  return 0;
}

// Gives the match number `index`, counted from 0, as a pointer into the packet at its type byte.
// For a vendor attribute that is the sub-attribute's type byte, so callers read the length at [1]
// and the value at +2 in both cases.
int radius_find_attr(const radius_packet& packet, const std::uint8_t** out, std::uint8_t type,
                     std::uint32_t vendor_id, std::uint8_t vendor_type, int index) {
  const std::size_t end = attributes_end(packet);
  int count = 0;
  for (std::size_t offset = kRadiusHeaderBytes; offset < end;) {
    if (end - offset < 2) return -1;
    const std::uint8_t* attr = packet.data() + offset;
    const std::size_t attr_len = attr[1];
    // A length below 2 would stall the walk, and one past the end would lead out of the packet.
    if (attr_len < 2 || attr_len > end - offset) return -1;
    offset += attr_len;
    if (attr[0] != type) continue;
    const std::uint8_t* found = attr;
    if (type == kAttrVendorSpecific) {
      // Only a sub-attribute that lies inside its attribute counts; other vendors' layouts are
      // skipped.
      if (attr_len < 2 + kVendorHeaderBytes) continue;
      const std::uint8_t* sub = attr + 2 + 4;
      if (read_u32(attr + 2) != vendor_id || sub[0] != vendor_type) continue;
      // The sub-attribute starts 6 bytes into its attribute: with an attribute length of 12 it may
      // claim at most 6.
      if (sub[1] < 2 || sub[1] > attr_len - 6) continue;
      found = sub;
    }
    if (count++ == index) {
      *out = found;
      return 0;
    }
  }
  return -1;
}

int radius_get_u32(const radius_packet& packet, std::uint8_t type, std::uint32_t vendor_id,
                   std::uint8_t vendor_type, std::uint32_t& out) {
  const std::uint8_t* attr = nullptr;
  if (radius_find_attr(packet, &attr, type, vendor_id, vendor_type, 0) != 0) return -1;
  // Type, length and four value bytes; any other size is no integer. `out` is left alone on
  // failure.
  if (attr[1] != 6) return -1;
  out = read_u32(attr + 2);
  return 0;
}

int radius_get_text(const radius_packet& packet, std::uint8_t type, std::uint32_t vendor_id,
                    std::uint8_t vendor_type, std::string& out) {
  const std::uint8_t* attr = nullptr;
  if (radius_find_attr(packet, &attr, type, vendor_id, vendor_type, 0) != 0) return -1;
  // radius_find_attr has made sure the length is at least 2, so this cannot wrap. The text may be
  // empty or contain zero bytes.
  out.assign(reinterpret_cast<const char*>(attr + 2), attr[1] - 2u);
  return 0;
}

// Walks to the very end, whereas radius_find_attr stops at its match and does not look at what
// follows. A bare header passes.
bool radius_attributes_well_formed(const radius_packet& packet) {
  const std::size_t end = attributes_end(packet);
  if (end < kRadiusHeaderBytes) return false;
  std::size_t offset = kRadiusHeaderBytes;
  while (offset < end) {
    if (end - offset < 2) return false;
    const std::size_t attr_len = packet[offset + 1];
    if (attr_len < 2 || attr_len > end - offset) return false;
    offset += attr_len;
  }
  return true;
}

// ---- authenticators ----

void radius_acct_request_auth(const radius_client& client, radius_packet& packet) {
  std::memset(packet.data() + kAuthenticatorOffset, 0, kRadiusAuthenticatorBytes);
  // Covers the packet with zeros in the authenticator's place and then the secret, so any later
  // change to the packet needs a new digest.
  const radius_digest d = md5_of({packet_bytes(packet), client.secret_bytes()});
  std::memcpy(packet.data() + kAuthenticatorOffset, d.data(), d.size());
}

bool radius_check_response_auth(const radius_client& client, const radius_packet& reply,
                                const radius_packet& request) {
  const auto bytes = packet_bytes(reply);
  // first() and subspan() below need at least a whole header.
  if (bytes.size() < kRadiusHeaderBytes) return false;
  // The server digested its reply with the request's authenticator in the header, so `request`
  // must be the packet exactly as it was sent.
  const radius_digest d =
      md5_of({bytes.first(kAuthenticatorOffset),
              std::span<const std::uint8_t>{request.data() + kAuthenticatorOffset,
                                            kRadiusAuthenticatorBytes},
              bytes.subspan(kRadiusHeaderBytes), client.secret_bytes()});
  return equal_in_constant_time(d.data(), reply.data() + kAuthenticatorOffset, d.size());
}

bool radius_check_request_auth(const radius_client& client, const radius_packet& request) {
  const auto bytes = packet_bytes(request);
  if (bytes.size() < kRadiusHeaderBytes) return false;
  const std::array<std::uint8_t, kRadiusAuthenticatorBytes> zeros{};
  // The zeros stand in for the received authenticator, which stays in the packet for the
  // comparison.
  const radius_digest d = md5_of({bytes.first(kAuthenticatorOffset), zeros,
                                  bytes.subspan(kRadiusHeaderBytes), client.secret_bytes()});
  return equal_in_constant_time(d.data(), request.data() + kAuthenticatorOffset, d.size());
}

void radius_response_auth(const radius_client& client, radius_packet& answer) {
  // Digests whatever authenticator the answer holds now, so the request's must already be there.
  // The result overwrites it, so a second call would give another value.
  const radius_digest d = md5_of({packet_bytes(answer), client.secret_bytes()});
  std::memcpy(answer.data() + kAuthenticatorOffset, d.data(), d.size());
}

void radius_message_authenticator(const radius_client& client, radius_packet& packet) {
  const long offset = message_authenticator_offset(packet);
  // A packet without the attribute, or with one of the wrong size, is left unchanged.
  if (offset <= 0) return;
  const radius_digest d =
      message_authenticator_over(client, packet, nullptr, static_cast<std::size_t>(offset));
  std::memcpy(packet.data() + offset, d.data(), d.size());
}

// 1 when the value matches, 0 when the packet has none, -1 when it is wrong or of the wrong size.
// For a reply, `authenticator` is the one of its request; null uses the packet's own.
int radius_check_message_authenticator(const radius_client& client, const radius_packet& packet,
                                       const std::uint8_t* authenticator) {
  const long offset = message_authenticator_offset(packet);
  if (offset == 0) return 0;
  if (offset < 0) return -1;
  const radius_digest d =
      message_authenticator_over(client, packet, authenticator, static_cast<std::size_t>(offset));
  return equal_in_constant_time(d.data(), packet.data() + offset, d.size()) ? 1 : -1;
}
