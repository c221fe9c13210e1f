// The user-session events and the kick on a gateway's client table: what each does to the
// records, the rules and the accounting, and what a bad message leaves alone.
#include "cluster/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_rules_listing.h"
#include "clients/client_table.h"
#include "clients/session_report.h"
#include "clients/station_fifos.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "cluster/messages.h"
#include "core/globals.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

constexpr const char* kOwnWan = "192.168.50.13";

class session_sync : public ::testing::Test {
 protected:
  static inline std::vector<std::pair<std::string, std::uint32_t>> stops_;
  static inline std::vector<std::string> starts_;

  void SetUp() override {
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {};
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("10.200.0.11", "0xb", "0x4269", "0xb", "0x4269");
    stops_.clear();
    starts_.clear();
    g_session_report.stop = [](const client_record& r, std::uint32_t cause) {
      stops_.emplace_back(r.user, cause);
      return true;
    };
    g_session_report.start = [](const client_record& r) {
      starts_.push_back(r.user + "@" + r.session_address);
      return true;
    };
    runner_.answer("brctl show", "lo\n");  // this gateway's own MAC: the loopback's zeros
    runner_.answer("iptables-save",
                   client_rules_listing({{"10.200.0.10", "", ""}, {"10.200.0.11", "", ""}}));
    refresh_identity(false, 1);
    std::lock_guard lock(g_vctrl_mutex);
    g_facts.wan_ip = kOwnWan;
    g_peers.records().clear();
  }
  void TearDown() override {
    g_session_report = {};
    std::lock_guard lock(g_vctrl_mutex);
    g_facts = link_facts{};
  }
  static void login_here(const char* user, const char* address, const char* mac, int time_left) {
    client_session_start(user, address, address, mac, "1024kbit", "512kbit", 0, 0, time_left, 0,
                         "", 0, 1);
  }
  static const client_record& record(const char* address) { return *client_table_find_ip(address); }
  // Whether an accept rule command for `address` of the given kind ("-I" adds, "-D" removes) ran.
  bool rule(const char* kind, const std::string& address) {
    const std::string needle =
        std::string(kind) + " " +
        clients_detail::block_path(clients_detail::kNatFromTree, *parse_ipv4(address)).back().name +
        " -s " + address + " ";
    for (const auto& r : runner_.records())
      if (r.command.find(needle) != std::string::npos || r.input.find(needle) != std::string::npos)
        return true;
    return false;
  }
  static std::string event(int type, const char* user, const char* address, const char* mac,
                           int time_left = 600, const char* target = nullptr, int mode = 1) {
    frame_builder b(kClassEvent, type);
    b.field(53, user).field(54, address).field(55, mac).field(56, "2048kbit").field(57, "1024kbit");
    b.field(58, "0").field(59, "0").field(60, time_left).field(61, "0").field(62, "phone");
    b.field(63, "0");
    if (target) b.field(65, target).field(66, mode);
    return b.finish();
  }

  recording_runner runner_;
};

TEST_F(session_sync, LoginElsewhereEndsTheSessionHereAndPreparesAReadyOne) {
  login_here("alice", "10.200.0.11", "AA-BB-CC-00-00-01", 900);
  on_user_login_elsewhere(event(50, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"));
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::uint32_t>>{{"alice", 18}}));
  EXPECT_EQ(record("10.200.0.11").active, 0);
  EXPECT_TRUE(rule("-D", "10.200.0.11"));
  const client_record& ready = record("10.200.0.10");
  EXPECT_EQ(ready.active, 1);
  EXPECT_EQ(ready.session_address, kNoAddress);
  EXPECT_EQ(ready.user, "alice");
  EXPECT_EQ(ready.time_left, 600);
  EXPECT_TRUE(rule("-I", "10.200.0.10"));
  EXPECT_TRUE(starts_.empty());  // the gateway of the login does the accounting

  // A second login for an address whose record is taken changes nothing more.
  log_capture logs;
  on_user_login_elsewhere(event(50, "bob", "10.200.0.10", "AA-BB-CC-00-00-02"));
  EXPECT_TRUE(logs.has("UNSUCCESSFUL TO ADD READY ACCEPT DEVICE - USER:bob"));
  EXPECT_EQ(record("10.200.0.10").user, "alice");
}

TEST_F(session_sync, RemoteLogoutFreesTheRecordSoASightingAdmitsNothing) {
  on_user_login_elsewhere(event(50, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"));
  on_remote_logout(event(52, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"));
  EXPECT_EQ(record("10.200.0.10").active, 0);
  EXPECT_TRUE(rule("-D", "10.200.0.10"));
  runner_.clear();
  handle_station_record("|AA-BB-CC-00-00-01|");
  EXPECT_FALSE(rule("-I", "10.200.0.10"));
  EXPECT_TRUE(stops_.empty());

  log_capture logs;
  on_remote_logout(event(52, "carol", "10.200.0.11", "AA-BB-CC-00-00-09"));
  EXPECT_TRUE(logs.has("UNSUCCESSFULLY REMOTE BROADCAST LOGOUT AND DELETE USER:carol"));
}

TEST_F(session_sync, RemoteLogoutOfASessionHereSendsItsStop) {
  login_here("alice", "10.200.0.10", "AA-BB-CC-00-00-01", 900);
  on_remote_logout(event(52, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"));
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::uint32_t>>{{"alice", 6}}));
  EXPECT_EQ(record("10.200.0.10").active, 0);
  EXPECT_TRUE(rule("-D", "10.200.0.10"));
}

TEST_F(session_sync, ACopyNoGatewayConfirmsGoesAndAConfirmationLaysItAgain) {
  on_user_login_elsewhere(event(50, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"));
  login_here("bob", "10.200.0.11", "AA-BB-CC-00-00-02", 900);
  const std::int64_t t0 = sync_clock_s();
  drop_unconfirmed_copies(t0 + 2 * kSessionConfirmPeriodS - 2);
  EXPECT_EQ(record("10.200.0.10").active, 1);
  runner_.clear();
  log_capture logs;
  // Two periods without a word from the owner (its logout was lost): the copy goes, unbilled
  // service with it; the session that runs here stays.
  drop_unconfirmed_copies(t0 + 2 * kSessionConfirmPeriodS + 1);
  EXPECT_TRUE(logs.has("READY SESSION USER:alice MAC:AA-BB-CC-00-00-01 IP:10.200.0.10 NOT CONFIRMED"));
  EXPECT_EQ(record("10.200.0.10").active, 0);
  EXPECT_TRUE(rule("-D", "10.200.0.10"));
  EXPECT_FALSE(rule("-D", "10.200.0.11"));
  EXPECT_EQ(record("10.200.0.11").active, 1);
  EXPECT_TRUE(stops_.empty());
  runner_.clear();
  handle_station_record("|AA-BB-CC-00-00-01|");
  EXPECT_FALSE(rule("-I", "10.200.0.10"));

  // What this gateway confirms: only the session that runs here, as a marked login event.
  const std::vector<std::string> confirmations = session_confirmations();
  ASSERT_EQ(confirmations.size(), 1u);
  static constexpr int kTags[] = {53, 54, 55, 63};
  auto f = frame_read_fields(confirmations[0], 50, kTags);
  EXPECT_EQ(f[53], "bob");
  EXPECT_EQ(f[54], "10.200.0.11");
  EXPECT_EQ(f[55], "AA-BB-CC-00-00-02");
  EXPECT_EQ(f[63], "1");

  // The owner's confirmation after a heal lays the lost copy again, without accounting; one for
  // the session that runs here changes nothing.
  session_fields alice{"alice", "10.200.0.10", "AA-BB-CC-00-00-01", "2048kbit", "1024kbit",
                       600, 0, "phone"};
  on_user_login_elsewhere(build_session_confirmation_msg(alice));
  EXPECT_EQ(record("10.200.0.10").active, 1);
  EXPECT_EQ(record("10.200.0.10").session_address, kNoAddress);
  EXPECT_TRUE(rule("-I", "10.200.0.10"));
  on_user_login_elsewhere(confirmations[0]);
  EXPECT_EQ(record("10.200.0.11").session_address, "10.200.0.11");
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(starts_.empty());
}

TEST_F(session_sync, DeviceSeenElsewhereParksTheSessionHere) {
  login_here("alice", "10.200.0.10", "AA-BB-CC-00-00-01", 400);
  std::string seen = frame_builder(kClassEvent, 70)
                         .field(55, "AA-BB-CC-00-00-01")
                         .field(64, "0")
                         .field(65, "192.168.50.1")
                         .finish();
  log_capture logs;
  on_device_seen_elsewhere(seen);
  EXPECT_TRUE(logs.has("IS NOW ACTIVE 0 ms on AP WAN IP: 192.168.50.1"));
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::uint32_t>>{{"alice", 18}}));
  EXPECT_EQ(record("10.200.0.10").active, 1);
  EXPECT_EQ(record("10.200.0.10").session_address, kNoAddress);
  // Not a session here any more: a second sighting does nothing.
  on_device_seen_elsewhere(seen);
  EXPECT_EQ(stops_.size(), 1u);
}

TEST_F(session_sync, HandoverIsTakenOnlyByTheGatewayItNames) {
  on_session_handover(event(51, "alice", "10.200.0.11", "AA-BB-CC-00-00-01", 400, "192.168.50.1"));
  EXPECT_EQ(record("10.200.0.11").active, 0);
  // No ARP entry for the MAC here: the address of the message.
  on_session_handover(event(51, "alice", "10.200.0.11", "AA-BB-CC-00-00-01", 400, kOwnWan));
  const client_record& taken = record("10.200.0.11");
  EXPECT_EQ(taken.active, 1);
  EXPECT_EQ(taken.session_address, "10.200.0.11");
  EXPECT_EQ(taken.time_left, 400);
  EXPECT_EQ(starts_, std::vector<std::string>{"alice@10.200.0.11"});
  EXPECT_TRUE(rule("-I", "10.200.0.11"));
}

TEST_F(session_sync, KickActsOnlyOnTheGatewayAndClientItNames) {
  login_here("alice", "10.200.0.10", "AA-BB-CC-00-00-01", 900);
  login_here("bob", "10.200.0.11", "AA-BB-CC-00-00-02", 900);
  auto kick = [](const char* gateway, const char* client) {
    return frame_builder(kClassData, 84).field(12, gateway).field(85, client).finish();
  };
  const std::string own = current_identity().own_mac;
  on_remote_kick(kick("AA-BB-CC-DD-EE-77", "AA-BB-CC-00-00-01"));  // another gateway's
  on_remote_kick(kick("", "AA-BB-CC-00-00-01"));
  EXPECT_TRUE(stops_.empty());
  on_remote_kick(kick(own.c_str(), "AA-BB-CC-00-00-01"));
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::uint32_t>>{{"alice", 18}}));
  EXPECT_EQ(record("10.200.0.10").active, 0);
  EXPECT_EQ(record("10.200.0.11").active, 1);
}

TEST_F(session_sync, BadMessagesAreDroppedWithALogLine) {
  login_here("alice", "10.200.0.10", "AA-BB-CC-00-00-01", 900);
  const std::string good = event(52, "alice", "10.200.0.10", "AA-BB-CC-00-00-01");
  std::string long_rate = frame_builder(kClassEvent, 52)
                              .field(53, "alice")
                              .field(54, "10.200.0.10")
                              .field(55, "AA-BB-CC-00-00-01")
                              .field(56, std::string(40, '1'))
                              .finish();
  const std::string bad[] = {
      good.substr(0, good.size() - 1),                                  // cut short
      event(52, std::string(200, 'u').c_str(), "10.200.0.10", "AA-BB-CC-00-00-01"),
      event(52, "al\x07ice", "10.200.0.10", "AA-BB-CC-00-00-01"),
      event(52, "alice", "10.200.0.10", "not-a-mac"),
      event(52, "alice", "10.200.0.10;reboot", "AA-BB-CC-00-00-01"),
      frame_builder(kClassEvent, 52).field(53, "alice").field(55, "AA-BB-CC-00-00-01").finish(),
      long_rate,
      frame_builder(kClassEvent, 52)
          .field(54, "10.200.0.10")
          .field(55, "AA-BB-CC-00-00-01")
          .field(60, "12x")
          .finish(),
      event(50, "alice", "10.200.0.10", "AA-BB-CC-00-00-01"),  // a login where a logout belongs
  };
  for (const std::string& frame : bad) {
    log_capture logs;
    on_remote_logout(frame);
    EXPECT_TRUE(logs.has("message 052 dropped")) << frame;
  }
  EXPECT_EQ(record("10.200.0.10").active, 1);
  EXPECT_EQ(record("10.200.0.10").session_address, "10.200.0.10");
  EXPECT_FALSE(rule("-D", "10.200.0.10"));
}

}  // namespace
