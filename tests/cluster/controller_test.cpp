// The link's LAN server, dispatchers and poller on loopback with real transport objects: a
// loopback address of its own stands for this gateway's WAN address.
#include "cluster/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/controller_internal.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "core/config.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "transport_harness.h"

namespace {

using namespace std::string_literals;

// 127.0.0.N for a test of its own, so parallel runs do not share the server port.
std::string own_loopback() {
  return "127.0.0." + std::to_string(2 + getpid() % 250);
}

class link_on_loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(netcode_init(), kNetcodeOk);
    keys_ = test_keys();
    wan_ = own_loopback();
    std::lock_guard lock(g_vctrl_mutex);
    g_link_keys = keys_;
    g_facts = link_facts{};
    g_facts.bench_points = 777.0;
    g_facts.wan_ip = wan_;
    g_facts.wan_prefix = "24";  // clients on loopback send from 127.0.0.1: the same subnet
    g_peers.records().clear();
    g_server_time = 0.0;
  }
  void TearDown() override {
    for (auto& c : clients_) netcode_client_destroy(c.client);
    std::lock_guard lock(g_vctrl_mutex);
    if (g_vctrl_server) netcode_server_destroy(g_vctrl_server);
    g_vctrl_server = nullptr;
    if (g_vctrl_peer_client) netcode_client_destroy(g_vctrl_peer_client);
    g_vctrl_peer_client = nullptr;
    if (g_vctrl_client) netcode_client_destroy(g_vctrl_client);
    g_vctrl_client = nullptr;
    g_peers.records().clear();
    g_link_keys.reset();
  }

  struct test_client {
    netcode_client_t* client;
    double clock;
  };
  netcode_client_t* connect_client() {
    clients_.push_back({nullptr, 0.0});
    test_client& c = clients_.back();
    c.client = vcontroller_client_create((wan_ + ":4445").c_str(), &c.clock, keys_);
    return c.client;
  }
  // LAN server passes and client updates (0.2 s of each clock per round) until `done`.
  bool run_until(const std::function<bool()>& done, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      lan_server_pass();
      {
        std::lock_guard lock(g_vctrl_mutex);
        g_server_time += kLanServerStepS;
      }
      for (auto& c : clients_) {
        c.clock += kLanServerStepS;
        netcode_client_update(c.client, c.clock);
        int bytes;
        std::uint64_t sequence;
        while (std::uint8_t* p = netcode_client_receive_packet(c.client, &bytes, &sequence)) {
          inbox_[c.client].emplace_back(reinterpret_cast<char*>(p));
          netcode_client_free_packet(c.client, p);
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool all_connected() {
    for (auto& c : clients_)
      if (netcode_client_state(c.client) != kNetcodeStateConnected) return false;
    return true;
  }
  void send(netcode_client_t* c, const std::string& text) {
    netcode_client_send_packet(c, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                               static_cast<int>(text.size()) + 1);
  }

  link_keys keys_;
  std::string wan_;
  std::vector<test_client> clients_;
  std::map<netcode_client_t*, std::vector<std::string>> inbox_;
};

TEST_F(link_on_loopback, LanServerAnswersStoresAndRelays) {
  netcode_client_t* a = connect_client();
  netcode_client_t* b = connect_client();
  ASSERT_TRUE(run_until([&] { return all_connected(); }));

  // A status request gets this gateway's own reply and its whitelist side message.
  send(a, build_status_request());
  ASSERT_TRUE(run_until([&] { return inbox_[a].size() >= 2; }));
  EXPECT_TRUE(is_status_answer_from(inbox_[a][0], wan_));
  EXPECT_NE(inbox_[a][0].find("777.000000"), std::string::npos);
  EXPECT_NE(inbox_[a][1].find("\t048"), std::string::npos);
  inbox_.clear();

  // A logout from a reaches b, never a itself.
  session_fields s{"alice", "10.200.0.10", "AA-BB-CC-00-00-01", "2mbit", "1mbit", 60, 0, ""};
  const std::string logout = build_logout_msg(s);
  send(a, logout);
  ASSERT_TRUE(run_until([&] { return !inbox_[b].empty(); }));
  EXPECT_EQ(inbox_[b][0], logout);
  // b's own status data afterwards: a got nothing in between, and the record was stored.
  // b sends from 127.0.0.1, so that is the only gateway it may report on.
  {
    std::lock_guard lock(g_vctrl_mutex);
    peer_add("127.0.0.1");
    peer_record* other = peer_add("192.168.50.12");
    other->mac = "AA-BB-CC-DD-EE-02";
    other->points = 500.0;
  }
  auto status_naming = [](const std::string& ip, const std::string& mac, const std::string& points) {
    return frame_builder(kClassData, kTypeStatus)
        .field(11, points)
        .field(12, mac)
        .field(13, "EAP")
        .field(14, ip)
        .finish();
  };
  stats_figures figures;
  figures.own_mac = "AA-BB-CC-DD-EE-01";
  const std::string stats = build_stats_msg(figures, 1, 2);
  stats_figures others_figures;
  others_figures.own_mac = "AA-BB-CC-DD-EE-02";
  log_capture logs;
  // Frames that speak for another gateway are dropped with one line each.
  send(b, status_naming("192.168.50.12", "AA-BB-CC-DD-EE-02", "999999"));
  ASSERT_TRUE(run_until([&] { return logs.has("naming gateway 192.168.50.12 dropped"); }));
  send(b, status_naming("127.0.0.1", "AA-BB-CC-DD-EE-01", "10.5"));
  send(b, build_stats_msg(others_figures, 1, 2));
  ASSERT_TRUE(run_until([&] { return logs.has("naming another gateway dropped"); }));
  // Statistics are kept for the master to forward, in the record of the gateway that sent them.
  send(b, stats);
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(g_vctrl_mutex);
    return !peer_find_ip("127.0.0.1")->stats_text.empty();
  }));
  std::lock_guard lock(g_vctrl_mutex);
  EXPECT_DOUBLE_EQ(peer_find_ip("127.0.0.1")->points, 10.5);
  EXPECT_EQ(peer_find_ip("127.0.0.1")->stats_text, stats);
  EXPECT_DOUBLE_EQ(peer_find_ip("192.168.50.12")->points, 500.0);
  EXPECT_TRUE(peer_find_ip("192.168.50.12")->stats_text.empty());
  EXPECT_EQ(g_force_report.load(), 1);
  EXPECT_TRUE(inbox_[a].empty());
}

TEST_F(link_on_loopback, MessagesFromOutsideTheWanSubnetAreDropped) {
  {
    std::lock_guard lock(g_vctrl_mutex);
    g_facts.wan_prefix = "32";  // 127.0.0.1 is no longer a neighbour
  }
  log_capture logs;
  netcode_client_t* a = connect_client();
  ASSERT_TRUE(run_until([&] { return all_connected(); }));
  send(a, build_status_request());
  ASSERT_TRUE(run_until([&] { return logs.has("outside the WAN subnet dropped"); }));
  // The reply would have been sent in the same pass that logged the drop.
  run_until([] { return false; }, 0.5);
  EXPECT_TRUE(inbox_[a].empty());
}

TEST(link_sending, GatewayAddressMatchesExactly) {
  EXPECT_TRUE(slot_is_gateway("192.168.50.1:50123", "192.168.50.1"));
  EXPECT_FALSE(slot_is_gateway("192.168.50.12:50123", "192.168.50.1"));
  EXPECT_FALSE(slot_is_gateway("192.168.50.1:50123", "192.168.50.12"));
  EXPECT_FALSE(slot_is_gateway("NONE", "NONE"));
  EXPECT_FALSE(slot_is_gateway("192.168.50.1:50123", ""));
}

TEST(link_setup, ByteOrderSelfTestSendsNothing) {
  ASSERT_EQ(netcode_init(), kNetcodeOk);
  raw_udp listener;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  EXPECT_EQ(vcontroller_byte_order_self_test(test_keys(), target.c_str()), 0);
  // A marker sent after the test is the first datagram the target sees.
  raw_udp marker;
  marker.send_to(listener.port(), {0x42});
  std::vector<std::uint8_t> data;
  std::uint16_t from = 0;
  for (int i = 0; i < 500 && !listener.receive(data, from); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(from, marker.port());
  EXPECT_EQ(data, std::vector<std::uint8_t>{0x42});
}

TEST(link_setup, KeysFileDecidesWhetherTheLinkRuns) {
  char dir[] = "/tmp/vlinkXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/vcontroller.keys";
  {
    log_capture logs;
    EXPECT_EQ(vcontroller_init(path), 0);
    EXPECT_FALSE(vcontroller_enabled());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].second.find("controller link off"), std::string::npos);
  }
  // The install step's maker: a root-only file the reader takes, kept when it exists.
  const std::string maker = std::string(SCRIPTS_DIR) + "/make-link-keys.sh ";
  ASSERT_EQ(std::system((maker + path).c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = read_link_keys(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(std::system((maker + path).c_str()), 0);
  auto again = read_link_keys(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->protocol_id, first->protocol_id);
  const std::string other = std::string(dir) + "/other.keys";
  ASSERT_EQ(std::system((maker + other).c_str()), 0);
  EXPECT_NE(read_link_keys(other)->protocol_id, first->protocol_id);
  EXPECT_EQ(vcontroller_init(path), 0);
  EXPECT_TRUE(vcontroller_enabled());
  g_link_keys.reset();
  std::remove(path.c_str());
  std::remove(other.c_str());
  rmdir(dir);
}

TEST_F(link_on_loopback, IntervalsAtMemberAndMaster) {
  auto mode7 = build_intervals_msg(false, 10, 20);
  auto mode6 = build_intervals_msg(true, 30, 40);
  g_settings_received = 1;
  EXPECT_EQ(controller_dispatch(mode7), 0);  // not the master: only the flag
  EXPECT_EQ(g_settings_received.load(), 0);
  EXPECT_EQ(g_info_interval.load(), 10);
  EXPECT_EQ(controller_dispatch(mode6), 0);
  EXPECT_EQ(g_settings_received.load(), 1);
  EXPECT_EQ(controller_dispatch("\x01" "3\x05" "105\x02\x03\x04"s), 0);  // not a 0xx type
  {
    std::lock_guard lock(g_vctrl_mutex);
    peer_record* self = peer_add(wan_);
    self->is_self = self->is_master = 1;
  }
  EXPECT_EQ(controller_dispatch(mode7), 1);  // the master reconnects
  EXPECT_EQ(g_resend_peers.load(), 1);
  g_resend_peers = 0;
  g_settings_received = 0;
  g_info_interval = 60;
  g_report_interval = 0;
}

// The poller asks its peer for status and takes only that peer's answer, whatever the peer's
// server relays first.
TEST_F(link_on_loopback, PollerTakesTheAnswerItAskedFor) {
  recording_runner runner;
  runner.answer("ip -4 addr show | grep 'inet' | awk", wan_ + "\n");
  runner.answer("cut -d '/' -f 2", "24\n");
  runner.answer("fping", wan_ + " is alive\n");
  runner.answer("brctl show", "lo\n");  // a bridge name whose MAC reads at once
  g_identity_ready = 0;
  // The cycle's end elects this peer, which is this gateway: its controller is on loopback too.
  auto* config = new hs_config(*g_config.load());  // kept: records are never freed
  config->controller_addr = wan_;
  g_config.store(config);

  // The peer: a server on this test's address that answers a request with an event first.
  std::atomic<bool> stop{false};
  std::thread peer_server([&] {
    netcode_server_t* server = vcontroller_server_create((wan_ + ":4445").c_str(), keys_);
    ASSERT_NE(server, nullptr);
    double clock = 0.0;
    own_status own;
    own.points = 4321.0;
    own.wan_ip = wan_;
    own.model = "peer";
    session_fields s{"bob", "10.200.0.11", "AA-BB-CC-00-00-02", "", "", 0, 0, ""};
    while (!stop) {
      clock += 0.05;
      netcode_server_update(server, clock);
      int bytes;
      std::uint64_t sequence;
      while (std::uint8_t* p = netcode_server_receive_packet(server, 0, &bytes, &sequence)) {
        std::string request(reinterpret_cast<char*>(p));
        netcode_server_free_packet(server, p);
        for (const std::string& text :
             {build_logout_msg(s), build_own_status_reply(request, own, nullptr)})
          netcode_server_send_packet(server, 0, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                     static_cast<int>(text.size()) + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    netcode_server_destroy(server);
  });
  poller_state state;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(poller_pass(state));
    std::lock_guard lock(g_vctrl_mutex);
    peer_record* peer = peer_find_ip(wan_);
    answered = peer && peer->answered;
  }
  stop = true;
  peer_server.join();
  ASSERT_TRUE(answered);
  std::lock_guard lock(g_vctrl_mutex);
  EXPECT_DOUBLE_EQ(peer_find_ip(wan_)->points, 4321.0);
  EXPECT_EQ(peer_find_ip(wan_)->model, "peer");
  EXPECT_EQ(g_peers.size(), 1u);
}

}  // namespace
