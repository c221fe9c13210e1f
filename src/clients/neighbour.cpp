// The MAC of one client address, asked of the kernel over rtnetlink: the route to the address
// names the device, the neighbour entry on that device the MAC. Two requests for one address,
// whatever the size of the neighbour table.
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "clients/client_table.h"
#include "core/unique_fd.h"

namespace {

constexpr int kReplyWaitS = 1;  // the kernel answers at once; this only bounds a lost reply
constexpr std::size_t kReplyBufferBytes = 8192;

// One rtnetlink socket per thread, so lookups need no lock and never read another's reply.
class netlink_socket {
 public:
  netlink_socket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (!fd_) return;
    const timeval wait{kReplyWaitS, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  int fd() const { return fd_.get(); }
  std::uint32_t next_seq() { return ++seq_; }

 private:
  unique_fd fd_;
  std::uint32_t seq_ = 0;
};

// A request: the header, the family record and one address attribute.
template <typename Family>
struct address_request {
  nlmsghdr header;
  Family family;
  rtattr attr;
  in_addr address;
};

// Sends `request` and copies the answer with its sequence number into `reply`. The type of
// the answer (NLMSG_ERROR when the kernel has none), or -1 on failure.
template <typename Request>
int exchange(netlink_socket& nl, Request& request, std::array<char, kReplyBufferBytes>& reply) {
  request.header.nlmsg_seq = nl.next_seq();
  if (send(nl.fd(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return -1;
  for (;;) {
    const ssize_t n = recv(nl.fd(), reply.data(), reply.size(), 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return -1;
    if (h->nlmsg_seq != request.header.nlmsg_seq) continue;  // late answer to an earlier request
    return h->nlmsg_type;
  }
}

template <typename Family>
address_request<Family> make_request(std::uint16_t type, unsigned short attr_type, in_addr dst) {
  address_request<Family> r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = type;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.attr.rta_type = attr_type;
  r.attr.rta_len = RTA_LENGTH(sizeof(in_addr));
  r.address = dst;
  return r;
}

// The device the kernel would send to `dst` on; 0 when there is no route.
int route_device(netlink_socket& nl, in_addr dst) {
  auto request = make_request<rtmsg>(RTM_GETROUTE, RTA_DST, dst);
  request.family.rtm_family = AF_INET;
  request.family.rtm_dst_len = 32;
  std::array<char, kReplyBufferBytes> reply;
  if (exchange(nl, request, reply) != RTM_NEWROUTE) return 0;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
  const auto* route = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(int))
      return *reinterpret_cast<const int*>(RTA_DATA(a));
  return 0;
}

}  // namespace

std::optional<std::string> neighbour_mac_for_ip(std::string_view address) {
  char text[INET_ADDRSTRLEN] = {};
  if (address.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, address.data(), address.size());
  in_addr dst{};
  if (inet_pton(AF_INET, text, &dst) != 1) return std::nullopt;

  thread_local netlink_socket nl;
  if (nl.fd() < 0) return std::nullopt;
  const int device = route_device(nl, dst);
  if (device == 0) return std::nullopt;

  auto request = make_request<ndmsg>(RTM_GETNEIGH, NDA_DST, dst);
  request.family.ndm_family = AF_INET;
  request.family.ndm_ifindex = device;
  std::array<char, kReplyBufferBytes> reply;
  if (exchange(nl, request, reply) != RTM_NEWNEIGH) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
  const auto* entry = reinterpret_cast<const ndmsg*>(NLMSG_DATA(h));
  // The ARP table leaves out entries of devices without ARP.
  if (entry->ndm_state == NUD_NOARP) return std::nullopt;
  int len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
  for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) +
                                                         NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type != NDA_LLADDR) continue;
    if (RTA_PAYLOAD(a) != 6) return std::nullopt;
    const auto* b = static_cast<const unsigned char*>(RTA_DATA(a));
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return std::string(mac);
  }
  // An entry still being resolved has no hardware address yet; the ARP table shows zeros.
  return std::string("00:00:00:00:00:00");
}
