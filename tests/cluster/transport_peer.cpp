// The far end of the sandbox transport test: a client that connects to the server named on its
// command line, says hello, echoes every payload with "echo:" in front and leaves on "bye".
// Exit status 0 after a connection that ended in good order, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <string>

#include "cluster/link.h"
#include "transport_harness.h"

int main(int argc, char** argv) {
  if (argc != 2 || netcode_init() != kNetcodeOk) return 2;
  netcode_log_level(kNetcodeLogError);
  link_keys keys = test_keys();
  double clock = 0.0;
  netcode_client_t* client = vcontroller_client_create(argv[1], &clock, keys);
  if (!client) return 1;
  auto start = std::chrono::steady_clock::now();
  bool greeted = false;
  int status = 1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    clock += 0.02;
    netcode_client_update(client, clock);
    int state = netcode_client_state(client);
    if (state < kNetcodeStateDisconnected) {
      std::printf("peer: ended in state %d\n", state);
      break;
    }
    if (state == kNetcodeStateConnected && !greeted) {
      const std::string hello = "hello from wan";
      netcode_client_send_packet(client, reinterpret_cast<const std::uint8_t*>(hello.data()),
                                 static_cast<int>(hello.size()) + 1);
      greeted = true;
    }
    if (greeted && state == kNetcodeStateDisconnected) {
      std::printf("peer: server closed the connection\n");
      break;
    }
    int bytes;
    std::uint64_t sequence;
    bool leave = false;
    while (std::uint8_t* p = netcode_client_receive_packet(client, &bytes, &sequence)) {
      std::string text(reinterpret_cast<char*>(p));
      netcode_client_free_packet(client, p);
      if (text == "bye") {
        leave = true;
        break;
      }
      std::string echo = "echo:" + text;
      netcode_client_send_packet(client, reinterpret_cast<const std::uint8_t*>(echo.data()),
                                 static_cast<int>(echo.size()) + 1);
    }
    if (leave) {
      status = 0;
      break;
    }
    netcode_sleep(0.02);
  }
  netcode_client_destroy(client);
  return status;
}
