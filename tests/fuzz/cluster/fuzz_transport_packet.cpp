// Fuzz target: the transport's packet reader. The input is read as a datagram by every reader
// (packet, request, token, private part), sealed as a body of each type and read back, and sent
// to a live server on loopback, which must drop it and keep no state from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"

using namespace netcode_wire;

namespace {

constexpr std::uint64_t kProtocolId = 0x1122334455667788ull;
const std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct live_server {
  netcode_server_t* server = nullptr;
  int fd = -1;
  sockaddr_in to{};
  double time = 0.0;

  live_server() {
    if (netcode_init() != kNetcodeOk) std::abort();
    netcode_server_config_t config;
    netcode_default_server_config(&config);
    config.protocol_id = kProtocolId;
    std::memcpy(config.private_key, kKey, 32);
    server = netcode_server_create("127.0.0.1:0", &config, 0.0);
    if (!server) std::abort();
    netcode_server_start(server, 4);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(netcode_server_address(server)->port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static live_server live;
  std::vector<std::uint8_t> copy(data, data + size);

  replay_window window;
  window.reset();
  if (auto packet = read_packet(copy, 0x7e, kProtocolId, kKey, &window)) {
    if (packet->body.data() < copy.data() ||
        packet->body.data() + packet->body.size() > copy.data() + copy.size())
      std::abort();
  }
  if (auto request = read_request(std::span<const std::uint8_t>(data, size), kProtocolId)) {
    std::uint8_t sealed[kPrivateSealedBytes];
    std::memcpy(sealed, request->sealed_private, sizeof sealed);
    open_private_part(sealed, kProtocolId, request->expiry, request->nonce, kKey);
  }
  if (auto part = read_private_part(std::span<const std::uint8_t>(data, size)))
    if (part->servers.count < 1 || part->servers.count > kNetcodeMaxServersPerToken) std::abort();
  if (auto token = read_connect_token(std::span<const std::uint8_t>(data, size)))
    if (token->creation > token->expiry) std::abort();

  // Every body through the seal and back: only sizes that suit the type come out.
  if (size <= static_cast<std::size_t>(kNetcodeMaxPayloadBytes)) {
    for (int type = kDenied; type <= kDisconnect; ++type) {
      std::uint8_t packet[kNetcodeMaxPacketBytes + 64];
      std::size_t bytes = write_packet(static_cast<packet_type>(type), size, {data, size},
                                       kProtocolId, kKey, packet);
      auto read = read_packet({packet, bytes}, 0x7e, kProtocolId, kKey, nullptr);
      if (read && (read->body.size() != size || read->sequence != size)) std::abort();
    }
  }

  sendto(live.fd, data, size, 0, reinterpret_cast<sockaddr*>(&live.to), sizeof live.to);
  live.time += 0.1;
  netcode_server_update(live.server, live.time);
  if (netcode_server_num_connected_clients(live.server) != 0) std::abort();
  return 0;
}
