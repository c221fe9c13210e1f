// UDP sockets and payload queues.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cluster/transport/internal.h"

namespace {

constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr int kSocketBufferMinBytes = 256 * 1024;

std::uint32_t ipv4_value(const netcode_address_t& address) {
  const std::uint8_t* b = address.bytes;
  if (netcode_get_reverse_address())
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

void store_ipv4(std::uint32_t value, netcode_address_t& address) {
  int reverse = netcode_get_reverse_address();
  for (int i = 0; i < 4; ++i)
    address.bytes[i] =
        static_cast<std::uint8_t>(reverse ? value >> (24 - 8 * i) : value >> (8 * i));
}

socklen_t to_sockaddr(const netcode_address_t& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.type == kNetcodeAddressIpv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    std::memcpy(in6->sin6_addr.s6_addr, address.bytes, 16);
    in6->sin6_port = htons(address.port);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = ipv4_value(address);
  in4->sin_port = htons(address.port);
  return sizeof(sockaddr_in);
}

// Asks for `bytes`, halving down to the minimum where the system refuses.
void set_buffer(int fd, int option, int bytes) {
  for (; bytes >= kSocketBufferMinBytes; bytes /= 2)
    if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0) return;
}

}  // namespace

netcode_socket::~netcode_socket() { close(); }

bool netcode_socket::open(const netcode_address_t& bind_address) {
  close();
  if (bind_address.type != kNetcodeAddressIpv4 && bind_address.type != kNetcodeAddressIpv6)
    return false;
  family_ = bind_address.type == kNetcodeAddressIpv6 ? AF_INET6 : AF_INET;
  fd_ = ::socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    netcode_printf(kNetcodeLogError, "error: failed to create socket\n");
    return false;
  }
  if (family_ == AF_INET6) {
    int yes = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  }
  set_buffer(fd_, SO_SNDBUF, kSocketBufferBytes);
  set_buffer(fd_, SO_RCVBUF, kSocketBufferBytes);
  sockaddr_storage local;
  socklen_t length = to_sockaddr(bind_address, local);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    netcode_printf(kNetcodeLogError, "error: failed to bind socket\n");
    close();
    return false;
  }
  length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return true;
}

void netcode_socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void netcode_socket::send(const netcode_address_t& to, const std::uint8_t* data,
                          std::size_t bytes) const {
  if (fd_ < 0) return;
  if ((to.type == kNetcodeAddressIpv6) != (family_ == AF_INET6)) return;
  sockaddr_storage remote;
  socklen_t length = to_sockaddr(to, remote);
  ::sendto(fd_, data, bytes, 0, reinterpret_cast<sockaddr*>(&remote), length);
}

int netcode_socket::receive(netcode_address_t& from, std::uint8_t* buffer,
                            std::size_t capacity) const {
  if (fd_ < 0) return -1;
  for (;;) {
    sockaddr_storage remote;
    socklen_t length = sizeof remote;
    ssize_t got =
        ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&remote), &length);
    if (got < 0) return -1;  // nothing waits (or a transient error: read again next update)
    from = netcode_address_t{};
    if (remote.ss_family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&remote);
      from.type = kNetcodeAddressIpv4;
      store_ipv4(in4->sin_addr.s_addr, from);
      from.port = ntohs(in4->sin_port);
    } else if (remote.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
      from.type = kNetcodeAddressIpv6;
      std::memcpy(from.bytes, in6->sin6_addr.s6_addr, 16);
      from.port = ntohs(in6->sin6_port);
    } else {
      continue;
    }
    return static_cast<int>(got);
  }
}

bool netcode_packet_queue::push(const std::uint8_t* data, int bytes, std::uint64_t sequence) {
  if (count_ == kNetcodePacketQueueSize) return false;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (!copy) return false;
  std::memcpy(copy, data, static_cast<std::size_t>(bytes));
  entries_[(first_ + count_) % kNetcodePacketQueueSize] = {copy, bytes, sequence};
  ++count_;
  return true;
}

std::uint8_t* netcode_packet_queue::pop(int* bytes, std::uint64_t* sequence) {
  if (count_ == 0) return nullptr;
  entry e = entries_[first_];
  first_ = (first_ + 1) % kNetcodePacketQueueSize;
  --count_;
  if (bytes) *bytes = e.bytes;
  if (sequence) *sequence = e.sequence;
  return e.data;
}

void netcode_packet_queue::clear() {
  while (std::uint8_t* data = pop(nullptr, nullptr)) std::free(data);
  first_ = 0;
}
