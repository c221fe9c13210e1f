// Pieces the transport's files share, and the few hooks its tests use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/transport/netcode.h"

#define NETCODE_ASSERT(condition)                                                    \
  do {                                                                               \
    if (!(condition)) netcode_assert_fail(#condition, __func__, __FILE__, __LINE__); \
  } while (0)

void netcode_assert_fail(const char* condition, const char* function, const char* file, int line);
void netcode_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool netcode_initialized();

// Wall-clock seconds for tokens; tests may move it (nullptr restores time()).
std::uint64_t netcode_wall_clock();
void netcode_set_wall_clock(std::uint64_t (*clock)());

// The connect token of netcode_generate_connect_token with every input given, for tests that
// need a chosen creation, expiry, nonce or keys.
struct netcode_token_inputs {
  std::uint64_t protocol_id = 0;
  std::uint64_t creation = 0;
  std::uint64_t expiry = 0;
  std::int32_t timeout_s = 0;
  std::uint64_t client_id = 0;
  const std::uint8_t* nonce = nullptr;    // 24 bytes
  const std::uint8_t* c2s_key = nullptr;  // 32 bytes
  const std::uint8_t* s2c_key = nullptr;  // 32 bytes
  const std::uint8_t* private_key = nullptr;
  const std::uint8_t* user_data = nullptr;  // 256 bytes
  int num_addresses = 0;
  const netcode_address_t* public_addresses = nullptr;
  const netcode_address_t* internal_addresses = nullptr;
};
int netcode_write_token(const netcode_token_inputs& in, std::uint8_t* connect_token);

// A non-blocking UDP socket bound to one address.
class netcode_socket {
 public:
  netcode_socket() = default;
  ~netcode_socket();
  netcode_socket(const netcode_socket&) = delete;
  netcode_socket& operator=(const netcode_socket&) = delete;

  bool open(const netcode_address_t& bind_address);
  void close();
  bool is_open() const { return fd_ >= 0; }
  std::uint16_t bound_port() const { return port_; }
  void send(const netcode_address_t& to, const std::uint8_t* data, std::size_t bytes) const;
  // One waiting datagram into `buffer`; -1 when none waits. Longer datagrams come back cut at
  // `capacity` with their true size, so the caller can drop them.
  int receive(netcode_address_t& from, std::uint8_t* buffer, std::size_t capacity) const;

 private:
  int fd_ = -1;
  int family_ = 0;
  std::uint16_t port_ = 0;
};

// A fixed-size first-in first-out queue of received payloads.
class netcode_packet_queue {
 public:
  ~netcode_packet_queue() { clear(); }
  bool push(const std::uint8_t* data, int bytes, std::uint64_t sequence);  // false: full, lost
  std::uint8_t* pop(int* bytes, std::uint64_t* sequence);                  // nullptr: empty
  void clear();

 private:
  struct entry {
    std::uint8_t* data;
    int bytes;
    std::uint64_t sequence;
  };
  entry entries_[kNetcodePacketQueueSize] = {};
  int first_ = 0;
  int count_ = 0;
};
