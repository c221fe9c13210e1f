// Transport figures over loopback: payload packets per second through one client and server,
// against bare UDP datagrams of the same size between two sockets, and the time to connect 600
// clients to one server.
//   transport_bench [PACKETS] [PAYLOAD_BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cluster/link.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

link_keys bench_keys() {
  link_keys keys;
  keys.protocol_id = 0x0123456789abcdefull;
  for (int i = 0; i < kNetcodeKeyBytes; ++i) keys.private_key[i] = static_cast<std::uint8_t>(7 * i);
  return keys;
}

std::string server_text(netcode_server_t* server) {
  char text[kNetcodeMaxAddressStringLength];
  return netcode_address_to_string(netcode_server_address(server), text);
}

// Delivered payloads per second, client to server, in batches the receive queue can hold.
double transport_packets_per_second(int packets, int payload_bytes) {
  link_keys keys = bench_keys();
  netcode_server_t* server = vcontroller_server_create("127.0.0.1:0", keys);
  double clock = 0.0;
  netcode_client_t* client = vcontroller_client_create(server_text(server).c_str(), &clock, keys);
  double t = 0.0;
  while (netcode_client_state(client) != kNetcodeStateConnected && t < 5.0) {
    t += 0.1;
    netcode_client_update(client, t);
    netcode_server_update(server, t);
  }
  if (netcode_client_state(client) != kNetcodeStateConnected) {
    std::fprintf(stderr, "transport_bench: no connection\n");
    std::exit(1);
  }
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(payload_bytes), 'p');
  constexpr int kBatch = 200;
  int delivered = 0;
  auto start = clock_type::now();
  while (delivered < packets) {
    for (int i = 0; i < kBatch; ++i)
      netcode_client_send_packet(client, payload.data(), payload_bytes);
    t += 0.001;
    netcode_server_update(server, t);
    netcode_client_update(client, t);
    int bytes;
    std::uint64_t sequence;
    while (std::uint8_t* p = netcode_server_receive_packet(server, 0, &bytes, &sequence)) {
      netcode_server_free_packet(server, p);
      ++delivered;
    }
  }
  double elapsed = seconds_since(start);
  netcode_client_destroy(client);
  netcode_server_destroy(server);
  return delivered / elapsed;
}

// Bare datagrams of the same size between two loopback sockets, in the same batches.
double udp_packets_per_second(int packets, int datagram_bytes) {
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int size = 4 * 1024 * 1024;
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(b, reinterpret_cast<sockaddr*>(&to), sizeof to);
  socklen_t length = sizeof to;
  getsockname(b, reinterpret_cast<sockaddr*>(&to), &length);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(datagram_bytes), 'u'), in(2048);
  int delivered = 0;
  auto start = clock_type::now();
  while (delivered < packets) {
    for (int i = 0; i < 200; ++i)
      sendto(a, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (recv(b, in.data(), in.size(), 0) > 0) ++delivered;
  }
  double elapsed = seconds_since(start);
  close(a);
  close(b);
  return delivered / elapsed;
}

// Wall time until `clients` clients are all connected to one server, every object updated once
// per pass with the clocks stepping 0.1 s.
double connect_seconds(int clients, double& simulated_s) {
  link_keys keys = bench_keys();
  netcode_server_t* server = vcontroller_server_create("127.0.0.1:0", keys);
  std::string address = server_text(server);
  auto start = clock_type::now();
  std::vector<netcode_client_t*> all;
  std::vector<double> clocks(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i)
    all.push_back(vcontroller_client_create(address.c_str(), &clocks[i], keys));
  double t = 0.0;
  while (netcode_server_num_connected_clients(server) < clients && t < 30.0) {
    t += 0.1;
    for (netcode_client_t* c : all) netcode_client_update(c, t);
    netcode_server_update(server, t);
  }
  double elapsed = seconds_since(start);
  simulated_s = t;
  int connected = netcode_server_num_connected_clients(server);
  for (netcode_client_t* c : all) netcode_client_destroy(c);
  netcode_server_destroy(server);
  if (connected < clients) {
    std::fprintf(stderr, "transport_bench: only %d of %d clients connected\n", connected, clients);
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int packets = argc > 1 ? std::atoi(argv[1]) : 200000;
  int payload = argc > 2 ? std::atoi(argv[2]) : 100;
  if (netcode_init() != kNetcodeOk) return 1;
  netcode_log_level(kNetcodeLogNone);
  // A sealed payload packet carries a prefix, up to 3 sequence bytes here and a 16-byte tag.
  int datagram = payload + 1 + 3 + 16;
  double transport = transport_packets_per_second(packets, payload);
  double udp = udp_packets_per_second(packets, datagram);
  std::printf("payload packets/s, one client to one server over loopback (%d bytes): %.0f\n",
              payload, transport);
  std::printf("peer: bare UDP datagrams/s between two loopback sockets (%d bytes): %.0f\n",
              datagram, udp);
  std::printf("ratio transport/bare UDP: %.2f\n", transport / udp);
  double simulated = 0.0;
  double seconds = connect_seconds(kLinkSlots, simulated);
  std::printf("connect %d clients to one server: %.3f s wall, %.1f s of transport clock\n",
              kLinkSlots, seconds, simulated);
  return 0;
}
