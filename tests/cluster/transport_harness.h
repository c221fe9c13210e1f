// Helpers for the live transport tests: real sockets on loopback, a relay that can record,
// replay, drop or alter datagrams, and loops that advance the objects' clocks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cluster/link.h"
#include "cluster/transport/internal.h"

inline link_keys test_keys() {
  link_keys keys;
  keys.protocol_id = 0x1122334455667788ull;
  for (int i = 0; i < kNetcodeKeyBytes; ++i) keys.private_key[i] = static_cast<std::uint8_t>(i + 1);
  return keys;
}

inline std::string address_text(const netcode_address_t* address) {
  char text[kNetcodeMaxAddressStringLength];
  return netcode_address_to_string(address, text);
}

// A plain UDP socket on loopback for sending raw datagrams.
class raw_udp {
 public:
  explicit raw_udp(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~raw_udp() { ::close(fd_); }
  raw_udp(const raw_udp&) = delete;
  raw_udp& operator=(const raw_udp&) = delete;

  std::uint16_t port() const { return port_; }
  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& data,
               const char* ip = "127.0.0.1") const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &to.sin_addr);
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One waiting datagram and its source port; false when none.
  bool receive(std::vector<std::uint8_t>& data, std::uint16_t& from_port) const {
    data.resize(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got =
        ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return false;
    data.resize(static_cast<std::size_t>(got));
    from_port = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Relays datagrams between one client (front) and a server (back, from a socket of its own).
// Every datagram towards the server is kept; `to_server` may change or drop it.
class udp_relay {
 public:
  explicit udp_relay(std::uint16_t server_port) : server_port_(server_port) {}
  std::uint16_t front_port() const { return front_.port(); }

  std::function<bool(std::vector<std::uint8_t>&)> to_server;  // false drops
  std::vector<std::vector<std::uint8_t>> sent_to_server;
  int from_server = 0;

  void pump() {
    std::vector<std::uint8_t> data;
    std::uint16_t port;
    while (front_.receive(data, port)) {
      client_port_ = port;
      sent_to_server.push_back(data);
      if (!to_server || to_server(data)) back_.send_to(server_port_, data);
    }
    while (back_.receive(data, port)) {
      ++from_server;
      if (client_port_) front_.send_to(client_port_, data);
    }
  }
  // Sends a datagram to the client from the address it takes for the server's.
  void inject_to_client(const std::vector<std::uint8_t>& data) {
    if (client_port_) front_.send_to(client_port_, data);
  }
  // Sends a datagram to the server again from the relay's own source.
  void replay(const std::vector<std::uint8_t>& data) { back_.send_to(server_port_, data); }

 private:
  raw_udp front_;
  raw_udp back_;
  std::uint16_t server_port_;
  std::uint16_t client_port_ = 0;
};

// Session keys of a token, for a test that speaks for either side of its connection.
struct session_keys {
  std::uint8_t c2s[32], s2c[32];
};

// A token for one server with the given dial and check addresses, minted at the transport's
// wall clock; expiry and time-out in seconds. `keys_out`, when given, receives its session keys.
inline std::vector<std::uint8_t> make_token(const std::string& dial, const std::string& check,
                                            const link_keys& keys, int expiry_s = 30,
                                            int timeout_s = 5, std::uint64_t client_id = 0,
                                            session_keys* keys_out = nullptr) {
  netcode_address_t public_address, internal_address;
  netcode_parse_address(dial.c_str(), &public_address);
  netcode_parse_address(check.c_str(), &internal_address);
  std::uint8_t nonce[24], c2s[32], s2c[32], user[256];
  netcode_random_bytes(nonce, 24);
  netcode_random_bytes(c2s, 32);
  netcode_random_bytes(s2c, 32);
  netcode_random_bytes(user, 256);
  if (client_id == 0) netcode_random_bytes(reinterpret_cast<std::uint8_t*>(&client_id), 8);
  if (keys_out) {
    std::memcpy(keys_out->c2s, c2s, 32);
    std::memcpy(keys_out->s2c, s2c, 32);
  }
  netcode_token_inputs in;
  in.protocol_id = keys.protocol_id;
  in.creation = netcode_wall_clock();
  in.expiry = in.creation + static_cast<std::uint64_t>(expiry_s);
  in.timeout_s = timeout_s;
  in.client_id = client_id;
  in.nonce = nonce;
  in.c2s_key = c2s;
  in.s2c_key = s2c;
  in.private_key = keys.private_key;
  in.user_data = user;
  in.num_addresses = 1;
  in.public_addresses = &public_address;
  in.internal_addresses = &internal_address;
  std::vector<std::uint8_t> token(kNetcodeConnectTokenBytes);
  netcode_write_token(in, token.data());
  return token;
}
