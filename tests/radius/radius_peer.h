// A stand-in RADIUS server on a loopback address for the unit tests, and packet helpers that
// compute digests with OpenSSL directly, apart from the code under test.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "radius/radius.h"

namespace radius_test {

using bytes = std::vector<std::uint8_t>;

inline bytes md5(const bytes& data) {
  bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes hmac_md5(const bytes& key, const bytes& data) {
  bytes k = key.size() > 64 ? md5(key) : key;
  k.resize(64, 0);
  bytes ipad(64), opad(64);
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  return md5(cat({opad, md5(cat({ipad, data}))}));
}

inline in_addr_t addr(const char* dotted) { return inet_addr(dotted); }

// Attribute builders for hand-made packets.
inline bytes attr(std::uint8_t type, const bytes& value) {
  bytes out{type, static_cast<std::uint8_t>(value.size() + 2)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
inline bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline bytes vsa(std::uint32_t vendor, std::uint8_t type, const bytes& value) {
  bytes inner = cat({u32(vendor), bytes{type, static_cast<std::uint8_t>(value.size() + 2)}, value});
  return attr(kAttrVendorSpecific, inner);
}

// A packet with the length field set; the authenticator is filled by the caller.
inline bytes packet(std::uint8_t code, std::uint8_t id, const bytes& authenticator,
                    const bytes& attributes) {
  bytes out{code, id, 0, 0};
  out.insert(out.end(), authenticator.begin(), authenticator.end());
  out.insert(out.end(), attributes.begin(), attributes.end());
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

// A reply to `request` signed with `secret` (RFC 2865 Response Authenticator). With
// `message_auth`, a Message-Authenticator goes first.
inline bytes reply_to(const bytes& request, std::uint8_t code, const std::string& secret,
                      bytes attributes = {}, bool message_auth = false) {
  const bytes request_auth(request.begin() + 4, request.begin() + 20);
  if (message_auth) {
    attributes = cat({attr(kAttrMessageAuthenticator, bytes(16, 0)), attributes});
    bytes draft = packet(code, request[1], request_auth, attributes);
    const bytes mac = hmac_md5(text_bytes(secret), draft);
    std::copy(mac.begin(), mac.end(), attributes.begin() + 2);
  }
  bytes draft = packet(code, request[1], request_auth, attributes);
  const bytes auth = md5(cat({draft, text_bytes(secret)}));
  std::copy(auth.begin(), auth.end(), draft.begin() + 4);
  return draft;
}

// A server's Disconnect- or CoA-Request (RFC 5176 authenticator).
inline bytes server_request(std::uint8_t code, std::uint8_t id, const std::string& secret,
                            const bytes& attributes) {
  bytes draft = packet(code, id, bytes(16, 0), attributes);
  const bytes auth = md5(cat({draft, text_bytes(secret)}));
  std::copy(auth.begin(), auth.end(), draft.begin() + 4);
  return draft;
}

// Attributes of a packet in order: (type, value) with a Vendor-Specific's value given whole.
inline std::vector<std::pair<int, bytes>> attributes_of(const bytes& p) {
  std::vector<std::pair<int, bytes>> out;
  for (std::size_t o = 20; o + 2 <= p.size() && p[o + 1] >= 2 && o + p[o + 1] <= p.size();
       o += p[o + 1])
    out.emplace_back(p[o], bytes(p.begin() + o + 2, p.begin() + o + p[o + 1]));
  return out;
}

inline std::optional<bytes> value_of(const bytes& p, int type, int index = 0) {
  for (const auto& [t, v] : attributes_of(p))
    if (t == type && index-- == 0) return v;
  return std::nullopt;
}

inline std::uint32_t as_u32(const bytes& v) {
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
         v[3];
}

// A UDP socket bound to a loopback address; stands in for a server or any other sender.
class peer {
 public:
  explicit peer(const char* address, std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for a flush's burst; beyond the system's limit only as root.
    const int buffer = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    a.sin_port = htons(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~peer() { close(fd_); }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

  void send_to(const bytes& data, const char* address, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(address);
    to.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Answers to the sender of the last datagram received.
  void answer(const bytes& data) const {
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&last_from_),
           sizeof last_from_);
  }

  // The next datagram, or nullopt after `timeout_ms`.
  std::optional<bytes> receive(int timeout_ms = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    bytes out(kRadiusPacketBytes);
    socklen_t len = sizeof last_from_;
    const ssize_t n =
        recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&last_from_), &len);
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Every datagram that arrives within `timeout_ms` of the previous one.
  std::vector<bytes> drain(int timeout_ms = 100) {
    std::vector<bytes> out;
    while (auto p = receive(timeout_ms)) out.push_back(*p);
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  sockaddr_in last_from_{};
};

inline radius_packet to_packet(const bytes& b) {
  radius_packet p{};
  std::memcpy(p.data(), b.data(), std::min(b.size(), p.size()));
  return p;
}
inline bytes from_packet(const radius_packet& p) {
  return bytes(p.begin(), p.begin() + radius_packet_length(p));
}

// True when a datagram is waiting on the handle's socket within `timeout_ms`.
inline bool readable(const radius_client* client, int timeout_ms = 1000) {
  pollfd p{radius_socket_fd(client), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace radius_test
