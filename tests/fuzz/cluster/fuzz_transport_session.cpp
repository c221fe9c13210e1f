// Fuzz target: a connected client and server. Their connection runs through a relay, so the
// input can speak for either side with the session's real keys: each chunk is sealed as a packet
// of a fuzzed type, sequence number and body and delivered to the server (as the client) or to
// the client (as the server). Both must stay consistent: payloads come out whole and within the
// limit, and a broken connection can be made again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cluster/transport/wire.h"
#include "transport_harness.h"

using namespace netcode_wire;

namespace {

struct live_session {
  link_keys keys = test_keys();
  netcode_server_t* server = nullptr;
  netcode_client_t* client = nullptr;
  udp_relay* relay = nullptr;
  raw_udp* to_client = nullptr;  // speaks as the server towards the client's socket
  session_keys session = {};
  double time = 0.0;

  live_session() {
    if (netcode_init() != kNetcodeOk) std::abort();
    netcode_log_level(kNetcodeLogNone);
    server = vcontroller_server_create("127.0.0.1:0", keys);
    if (!server) std::abort();
    relay = new udp_relay(netcode_server_address(server)->port);
  }

  void step() {
    time += 0.1;
    relay->pump();
    netcode_server_update(server, time);
    relay->pump();
    netcode_client_update(client, time);
  }

  // A fresh client whose session keys this target knows, connected through the relay.
  void connect() {
    if (client) netcode_client_destroy(client);
    // The relay is every client's address at the server: its old slot must go first.
    netcode_server_disconnect_all_clients(server);
    netcode_client_config_t config;
    netcode_default_client_config(&config);
    client = netcode_client_create("127.0.0.1:0", &config, time);
    const std::string dial = "127.0.0.1:" + std::to_string(relay->front_port());
    const std::string check = "127.0.0.1:" + std::to_string(netcode_server_address(server)->port);
    std::vector<std::uint8_t> token = make_token(dial, check, keys, 300, 5, 0, &session);
    netcode_client_connect(client, token.data());
    for (int i = 0; i < 50 && netcode_client_state(client) != kNetcodeStateConnected; ++i) step();
    if (netcode_client_state(client) != kNetcodeStateConnected) std::abort();
    delete to_client;
    to_client = new raw_udp();
  }

  void drain() {
    int bytes = 0;
    std::uint64_t sequence = 0;
    const int slots = netcode_server_max_clients(server);
    for (int slot = 0; slot < slots; ++slot) {
      while (std::uint8_t* p = netcode_server_receive_packet(server, slot, &bytes, &sequence)) {
        if (bytes < 1 || bytes > kNetcodeMaxPayloadBytes) std::abort();
        netcode_server_free_packet(server, p);
      }
    }
    while (std::uint8_t* p = netcode_client_receive_packet(client, &bytes, &sequence)) {
      if (bytes < 1 || bytes > kNetcodeMaxPayloadBytes) std::abort();
      netcode_client_free_packet(client, p);
    }
  }
};

}  // namespace

// Chunks: flags (bit 0: towards the client), type, 8 sequence bytes, body length, body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static live_session s;
  if (!s.client || netcode_client_state(s.client) != kNetcodeStateConnected ||
      netcode_server_num_connected_clients(s.server) != 1)
    s.connect();
  std::size_t at = 0;
  while (at + 11 <= size) {
    const bool to_client = data[at] & 1;
    const auto type = static_cast<packet_type>(1 + data[at + 1] % 6);
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, data + at + 2, 8);
    std::size_t length = data[at + 10] * 5u;
    at += 11;
    length = std::min({length, size - at, static_cast<std::size_t>(kNetcodeMaxPayloadBytes)});
    std::uint8_t packet[kNetcodeMaxPacketBytes + 64];
    const std::size_t bytes =
        write_packet(type, sequence, {data + at, length}, s.keys.protocol_id,
                     to_client ? s.session.s2c : s.session.c2s, packet);
    at += length;
    std::vector<std::uint8_t> datagram(packet, packet + bytes);
    if (to_client)
      s.to_client->send_to(netcode_client_port(s.client), datagram);  // not from the server: dropped
    else
      s.relay->replay(datagram);
    if (to_client) s.relay->inject_to_client(datagram);
    s.step();
    s.drain();
  }
  return 0;
}
