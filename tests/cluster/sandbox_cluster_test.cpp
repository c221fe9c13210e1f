// Inside the sandbox's gateway namespace: the transport between this namespace and the wan one,
// and the device facts the namespace and its fixtures give.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cluster/device_facts.h"
#include "cluster/link.h"
#include "log_capture.h"
#include "transport_harness.h"

namespace {

const char* g_peer_path = nullptr;
constexpr const char* kGatewayWan = "198.51.100.1";
constexpr const char* kWanSide = "198.51.100.2";

pid_t start_peer_in_wan(const std::string& server) {
  const char* wan_ns = std::getenv("SANDBOX_WAN_NS");
  if (!wan_ns) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("ip", "ip", "netns", "exec", wan_ns, g_peer_path, server.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

class sandbox_transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netcode_init(), kNetcodeOk);
    keys_ = test_keys();
  }
  void TearDown() override {
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      wait_peer();
    }
    if (server_) netcode_server_destroy(server_);
  }
  // A server on the gateway's WAN address and `port`, and the peer dialling it from the wan side.
  void serve_peer(int port) {
    std::string address = std::string(kGatewayWan) + ":" + std::to_string(port);
    server_ = vcontroller_server_create(address.c_str(), keys_);
    ASSERT_NE(server_, nullptr);
    peer_ = start_peer_in_wan(address);
    ASSERT_GT(peer_, 0);
  }
  int wait_peer() {
    int status = 0;
    waitpid(peer_, &status, 0);
    peer_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Real-time passes of the server until `done` holds or `seconds` have passed.
  bool serve_until(netcode_server_t* server, double seconds, const std::function<bool()>& done,
                   double step_s = 0.02) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      clock_ += step_s;
      netcode_server_update(server, clock_);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string next_payload(netcode_server_t* server, int slot) {
    int bytes;
    std::uint64_t sequence;
    std::uint8_t* p = netcode_server_receive_packet(server, slot, &bytes, &sequence);
    if (!p) return {};
    std::string text(reinterpret_cast<char*>(p));
    netcode_server_free_packet(server, p);
    return text;
  }
  void send(netcode_server_t* server, const std::string& text) {
    netcode_server_send_packet(server, 0, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                               static_cast<int>(text.size()) + 1);
  }

  link_keys keys_;
  double clock_ = 0.0;
  netcode_server_t* server_ = nullptr;
  pid_t peer_ = -1;
};

// The self-test's addresses printed on this CPU.
TEST(sandbox_self_test, ByteOrderSwitchFitsThisCpu) {
  ASSERT_EQ(netcode_init(), kNetcodeOk);
  log_capture logs;
  link_keys keys = test_keys();
  EXPECT_EQ(vcontroller_byte_order_self_test(keys), 0);  // a little-endian host
  EXPECT_TRUE(logs.has("IN TEST ADDRESS: 10.20.30.40:5000"));
  EXPECT_TRUE(logs.has("OUT TEST ADDRESS: 10.20.30.40:5000"));
  EXPECT_FALSE(logs.has("REVERSE ADDRESS"));

  // A switch left in the wrong position by an earlier run is put right, not kept.
  logs.clear();
  netcode_set_reverse_address(1);
  EXPECT_EQ(vcontroller_byte_order_self_test(keys), 0);
  EXPECT_TRUE(logs.has("OUT TEST ADDRESS: 40.30.20.10:5000"));
  EXPECT_EQ(netcode_get_reverse_address(), 0);
  // A text that makes no token: no client, the switch stays.
  EXPECT_EQ(vcontroller_byte_order_self_test(keys, "Unavailable:4445"), -1);
  EXPECT_EQ(netcode_get_reverse_address(), 0);
}

TEST_F(sandbox_transport, ServerBindsOnlyTheGatewaysOwnAddress) {
  EXPECT_EQ(vcontroller_server_create((std::string(kWanSide) + ":4445").c_str(), keys_), nullptr);
  netcode_server_t* server =
      vcontroller_server_create((std::string(kGatewayWan) + ":4445").c_str(), keys_);
  ASSERT_NE(server, nullptr);
  netcode_server_destroy(server);
}

TEST_F(sandbox_transport, ClientInTheWanNamespaceTalksAndLeaves) {
  serve_peer(4445);
  netcode_server_t* server = server_;
  std::string hello;
  ASSERT_TRUE(serve_until(server, 10, [&] {
    if (netcode_server_client_connected(server, 0)) hello = next_payload(server, 0);
    return !hello.empty();
  }));
  EXPECT_EQ(hello, "hello from wan");
  std::string from = address_text(netcode_server_client_address(server, 0));
  EXPECT_EQ(from.rfind(std::string(kWanSide) + ":", 0), 0u) << from;

  send(server, "ping");
  std::string echo;
  ASSERT_TRUE(serve_until(server, 5, [&] { return !(echo = next_payload(server, 0)).empty(); }));
  EXPECT_EQ(echo, "echo:ping");

  send(server, "bye");
  EXPECT_TRUE(
      serve_until(server, 5, [&] { return netcode_server_num_connected_clients(server) == 0; }));
  EXPECT_EQ(wait_peer(), 0);
}

TEST_F(sandbox_transport, SilentPeerTimesOut) {
  serve_peer(4446);
  netcode_server_t* server = server_;
  ASSERT_TRUE(serve_until(server, 10, [&] { return netcode_server_client_connected(server, 0); }));
  kill(peer_, SIGKILL);
  wait_peer();
  // The server's own clock runs faster than the wall clock here: the 5 s time-out in ~2 s.
  bool freed = serve_until(
      server, 4, [&] { return netcode_server_num_connected_clients(server) == 0; }, 0.1);
  EXPECT_TRUE(freed);
  EXPECT_GE(clock_, 5.0);
}

TEST(sandbox_facts, FromTheNamespaceAndItsFixtures) {
  // The first address other than the loopback and 10.200.0.1 is taken as the WAN address, as on
  // the router; this namespace's extra LAN-side addresses would come first, so they go.
  std::system(
      "ip addr del 10.200.1.1/32 dev br-lan 2>/dev/null; "
      "ip addr del 10.200.2.1/32 dev br-lan 2>/dev/null");
  EXPECT_EQ(get_wan_ip(), kGatewayWan);
  EXPECT_EQ(get_wan_prefix_len(), "24");
  EXPECT_EQ(get_cpu_count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_DOUBLE_EQ(vctrl_mem_total_mb(), 256.0);      // --mem-kb 262144
  EXPECT_EQ(get_board_model(), "TP-Link EAP225 v3");  // --cpuinfo fixture
  int total = 0, used = 0, free_kib = 0;
  get_mem_usage(total, used, free_kib);
  EXPECT_GT(total, 0);
  float l1 = -1, l5 = -1, l15 = -1;
  get_load_average(l1, l5, l15);
  EXPECT_GE(l1, 0.0f);

  // A neighbour on the WAN subnet shows in the ARP table once it was talked to.
  raw_udp probe(kGatewayWan);
  probe.send_to(9, {1}, kWanSide);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto neighbours = scan_arp_neighbours();
  ASSERT_TRUE(neighbours);
  EXPECT_NE(std::find(neighbours->begin(), neighbours->end(), kWanSide), neighbours->end());
  EXPECT_EQ(std::find(neighbours->begin(), neighbours->end(), "10.200.0.10"), neighbours->end());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_peer_path = argv[1];
  return RUN_ALL_TESTS();
}
