// The RADIUS client against two real FreeRADIUS servers and radclient. Runs as root inside
// private_net.sh: the servers listen on 192.0.2.10 and 192.0.2.11 of a private loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "clients/client_table.h"
#include "core/globals.h"
#include "eventually.h"
#include "log_capture.h"
#include "radius/gateway.h"
#include "radius_peer.h"
#include "recording_runner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Takes the gateway's login, accounting, disconnect and failover roads through live servers. The
// suite writes one users file, starts both servers, opens g_radius and then the listener, which
// handles incoming packets while the tests wait for their effects. A login is checked through its
// wait record, accounting through the servers' detail files, and disconnects through the text
// radclient prints. The tests share g_radius, its queue and the servers, so a test that stops a
// server starts it again and one that leaves requests queued drains them.
const std::string kScript = FREERADIUS_SCRIPT;
constexpr const char* kServer1 = "192.0.2.10";
constexpr const char* kServer2 = "192.0.2.11";
constexpr const char* kSecret = "vorpal";
// 128 bytes is the longest password that can be hidden. 113 is the shortest that needs the eighth
// block, since 7 * 16 = 112.
const std::string kPassword128(128, 'p');
const std::string kPassword113(113, 'q');

// Returns the wait status from system, which is 0 only if the command ran and exited with 0.
int shell(const std::string& command) { return std::system(command.c_str()); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One FreeRADIUS in its own folder. It is made by the shared script, then started again with
// Message-Authenticators required, so every Access-Request of the gateway proves its own.
struct server {
  fs::path dir;
  std::string address;

  // ASSERT_EQ and FAIL leave through a plain return, so this has to be void; they end start
  // itself, not its caller.
  void start() {
    ASSERT_EQ(shell(kScript + " start " + dir.string() + " --addr " + address + " --users " +
                    (dir.parent_path() / "users").string() + " >/dev/null"),
              0);
    // The first start is there to have the script lay out the folder. The server is stopped before
    // the edit so that the next start reads the changed clients.conf.
    stop();
    ASSERT_EQ(shell("sed -i 's/require_message_authenticator = no/require_message_authenticator"
                    " = yes/' " +
                    (dir / "raddb/clients.conf").string()),
              0);
    const std::string raddb = (dir / "raddb").string();
    // In this non-interactive shell the background job leads no process group, so setsid becomes
    // freeradius without forking and $! is the server's own pid.
    ASSERT_EQ(
        shell("setsid freeradius -f -d " + raddb + " -l " + (dir / "log/radius.log").string() +
              " </dev/null >/dev/null 2>&1 & echo $! > " + (dir / "radiusd.pid").string()),
        0);
    // Ready once it accepts a login that carries a Message-Authenticator (rejects are delayed).
    for (int i = 0; i < 100; ++i) {
      // The status of the pipeline is that of grep, so a printed reply decides, not radclient's
      // exit code. One short attempt per round keeps the wait for a silent server to about 30
      // seconds over 100 rounds.
      if (shell("echo 'User-Name = alice, User-Password = wonderland, Message-Authenticator = "
                "0x00' | "
                "radclient -r 1 -t 0.2 " +
                address + ":1812 auth " + kSecret + " 2>/dev/null | grep -q Received") == 0)
        return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "FreeRADIUS on " << address << " did not answer";
  }
  void stop() { shell(kScript + " stop " + dir.string()); }
  // Joins all detail files into one text. Before the first record the folder may not exist; that
  // gives an empty string, so callers can simply poll.
  std::string detail() {
    std::string all;
    const fs::path folder = dir / "log/radacct";
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) all += read_text(entry.path());
    return all;
  }
};

struct freeradius : ::testing::Test {
  static inline fs::path base;
  static inline server s1, s2;
  static inline radius_listener listener;

  static void SetUpTestSuite() {
    ASSERT_EQ(geteuid(), 0u) << "run through private_net.sh as root";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/radius-freeradius.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base = name;
    std::ofstream users(base / "users");
    users << "alice Cleartext-Password := \"wonderland\"\n"
             "\tSession-Timeout = 3600,\n\tAcct-Interim-Interval = 600,\n"
             "\tMikrotik-Rate-Limit = \"1M/2M\",\n\tMikrotik-Total-Limit = 5,\n"
             "\tMikrotik-Total-Limit-Gigawords = 2,\n\tWISPr-Bandwidth-Max-Up = 2097152,\n"
             "\tWISPr-Bandwidth-Max-Down = 4194304,\n\tIdle-Timeout = 900\n"
             "long128 Cleartext-Password := \""
          << kPassword128 << "\"\nlong113 Cleartext-Password := \"" << kPassword113 << "\"\n";
    // Closed here so the buffered text is in the file before a server reads it.
    users.close();
    s1 = {base / "s1", kServer1};
    s2 = {base / "s2", kServer2};
    s1.start();
    s2.start();

    ASSERT_EQ(radius_create(&g_radius, INADDR_ANY, kRadiusListenPort), 0);
    radius_configure(g_radius, radius_test::addr(kServer1), radius_test::addr(kServer2), 1812, 1813,
                     kSecret);
    radius_set_auth_reply_cb(g_radius, on_radius_auth_reply);
    radius_set_acct_reply_cb(g_radius, on_radius_acct_reply);
    radius_set_coa_request_cb(g_radius, on_radius_disconnect);
    g_radius_nas.nas_id = "AA-BB-CC-00-11-22";
    g_radius_nas.nas_ip = radius_test::addr("10.200.0.1");
    g_lan_bridge = "br-lan";
    // Comes last, so no packet is handled before the callbacks and the NAS values are in place.
    listener.start();
  }
  static void TearDownTestSuite() {
    // The listener works on g_radius, so it has to stop before the handle is destroyed.
    listener.stop();
    radius_destroy(g_radius);
    g_radius = nullptr;
    s1.stop();
    s2.stop();
    fs::remove_all(base);
  }
  void SetUp() override {
    // Undoes what an earlier test may have left set; the servers here send replies that would be
    // refused with it on.
    radius_set_msgauth_required(g_radius, false);
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
  }

  // The login's road: send under the mutex, register, poll the record like the portal does.
  // Returns the record's values once done, or a record with done 0 after `polls` polls.
  static radius_wait login(const std::string& user, const std::string& password, int polls = 60) {
    // Goes back with its initial values if the request cannot be sent, so the caller sees done as
    // 0.
    radius_wait result;
    radius_wait* w = nullptr;
    {
      // Held from sending until the record is registered; otherwise a fast reply could look for an
      // id that has no record yet.
      std::lock_guard lock(radius_wait_mutex);
      std::uint8_t id = 0;
      if (radius_send_access_request(user, password, "aa:bb:cc:dd:ee:ff", "10.200.0.10", id) != 0)
        return result;
      w = radius_wait_add(id);
    }
    for (int i = 0; i < polls; ++i) {
      // Sleeps without the mutex, so the reply can be stored in the meantime. The default of 60
      // polls gives a login 3 seconds.
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock(radius_wait_mutex);
      if (w->done) break;
    }
    std::lock_guard lock(radius_wait_mutex);
    // Copied and removed under one lock, so no reply can change the record in between.
    result = *w;
    // The copy must not keep a pointer into the shared list.
    result.next = nullptr;
    radius_wait_remove(w);
    return result;
  }

  static client_record& active_session() {
    client_record* r =
        client_session_start("alice", "10.200.0.10", "10.200.0.10", "AA-BB-CC-DD-EE-FF", "2048kbit",
                             "1024kbit", 0, 0, 0, 0, "", 0, 1);
    std::lock_guard lock(client_table_mutex);  // the listener reads the record
    // A fixed id lets the accounting test look for it in the detail files.
    r->acct_session_id = "2912262110420042";
    return *r;
  }

  // Waits until `text` shows in the server's detail files.
  static bool detail_shows(server& s, const std::string& text) {
    // Reads the files again on each check, because the server writes them some time after the
    // request.
    return eventually([&] { return s.detail().find(text) != std::string::npos; });
  }

  static std::string radclient(const std::string& attrs, const std::string& to,
                               const std::string& kind) {
    // The attributes stand in single quotes, so they must not contain one. A single attempt of one
    // second makes an unanswered request end quickly, without a "Received" line in the output.
    const std::string command =
        "echo '" + attrs + "' | radclient -r 1 -t 1 " + to + " " + kind + " " + kSecret + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      pclose(p);
    }
    return out;
  }
};

TEST_F(freeradius, AcceptAndRejectReachThePendingRecord) {
  const radius_wait accepted = login("alice", "wonderland");
  EXPECT_EQ(accepted.done, 1);
  EXPECT_EQ(accepted.accepted, 1);
  EXPECT_EQ(accepted.session_timeout, 3600u);
  EXPECT_EQ(accepted.rate_limit, "1M/2M");
  // The gigawords count steps of 2^32 bytes: 2 * 4294967296 + 5 = 8589934597.
  EXPECT_EQ(accepted.quota, 8589934597ull);
  EXPECT_EQ(accepted.max_up, 2097152u);
  EXPECT_EQ(accepted.max_down, 4194304u);
  EXPECT_EQ(accepted.interim_interval, 600);

  const radius_wait rejected = login("alice", "looking-glass");
  EXPECT_EQ(rejected.done, 1);
  EXPECT_EQ(rejected.accepted, 0);
  // A reject must not bring the limits of an accept with it.
  EXPECT_EQ(rejected.session_timeout, 0u);

  EXPECT_EQ(login("long128", kPassword128).accepted, 1) << "a 128-byte password works";
  EXPECT_EQ(login("long113", kPassword113).accepted, 1);
}

TEST_F(freeradius, RequiredMessageAuthenticatorRefusesRepliesWithout) {
  // This FreeRADIUS signs no Access replies with a Message-Authenticator.
  log_capture log;
  radius_set_msgauth_required(g_radius, true);
  // The reply is going to be refused, so ten polls, half a second, are enough to see that done
  // stays 0.
  const radius_wait w = login("alice", "wonderland", 10);
  EXPECT_EQ(w.done, 0);
  EXPECT_TRUE(log.has("without Message-Authenticator"));
  radius_set_msgauth_required(g_radius, false);
  while (radius_timeout1(g_radius) != -1) {
  }  // drop what the refused replies left queued
}

TEST_F(freeradius, AccountingReachesTheDetailFiles) {
  // Cleared first, so the check at the end proves that an Accounting-Response set it.
  g_radius_online = 0;
  radius_send_acct_on(0);
  client_record& r = active_session();
  radius_send_acct_start(r);
  // More than 32 bits hold, so it must be split: 5000000000 = 1 * 4294967296 + 705032704. What the
  // client downloads is reported as output octets.
  r.download_total = 5000000000ull;
  r.upload_total = 4096;
  r.session_time = 120;
  radius_send_acct_interim(r);
  radius_send_acct_stop(r, kCauseIdleTimeout);
  // FreeRADIUS writes the four records from parallel workers, in any order: each line is
  // waited for.
  for (const char* line :
       {"Acct-Status-Type = Accounting-On", "NAS-Identifier = \"AA-BB-CC-00-11-22\"",
        "Acct-Status-Type = Start", "Acct-Status-Type = Interim-Update", "Acct-Status-Type = Stop",
        "Acct-Session-Id = \"2912262110420042\"", "User-Name = \"alice\"",
        "Calling-Station-Id = \"AA-BB-CC-DD-EE-FF\"", "Called-Station-Id = \"AA-BB-CC-00-11-22\"",
        "NAS-Port-Type = Wireless-802.11", "NAS-Port-Id = \"br-lan\"",
        "NAS-IP-Address = 10.200.0.1", "Framed-IP-Address = 10.200.0.10",
        "Mikrotik-Host-IP = 10.200.0.10", "Acct-Output-Octets = 705032704",
        "Acct-Output-Gigawords = 1", "Acct-Input-Octets = 4096", "Acct-Session-Time = 120",
        "Acct-Terminate-Cause = Idle-Timeout"})
    EXPECT_TRUE(detail_shows(s1, line)) << line;
  EXPECT_TRUE(eventually([] { return g_radius_online == 1; })) << "no Accounting-Response";
  EXPECT_EQ(radius_status_get(), "Online");
}

TEST_F(freeradius, RadclientDisconnectAndCoa) {
  recording_runner runner;  // the client's rule removal is recorded, not run
  active_session();
  // For a destination that is a local address, the kernel uses the same address as the source, so
  // radclient appears to be the first server.
  const std::string to = std::string(kServer1) + ":3799";  // sent from the server's address
  EXPECT_NE(radclient("Framed-IP-Address = 10.200.0.99", to, "disconnect")
                .find("Received Disconnect-NAK"),
            std::string::npos);
  EXPECT_NE(radclient("Framed-IP-Address = 10.200.0.10", to, "disconnect")
                .find("Received Disconnect-ACK"),
            std::string::npos);
  // The ACK alone is not enough; the session in the table must have ended too.
  EXPECT_NE(client_table_find_ip("10.200.0.10")->active, 1);
  EXPECT_TRUE(detail_shows(s1, "Acct-Terminate-Cause = Admin-Reset"));
  EXPECT_NE(radclient("Framed-IP-Address = 10.200.0.10, Session-Timeout = 60", to, "coa")
                .find("Received CoA-NAK"),
            std::string::npos);
  // From an address that is no configured server nothing is answered.
  active_session();
  const std::string out =
      radclient("Framed-IP-Address = 10.200.0.10", "127.0.0.1:3799", "disconnect");
  EXPECT_EQ(out.find("Received"), std::string::npos) << out;
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->active, 1);
}

TEST_F(freeradius, FailoverToTheSecondServerAndBack) {
  // A request fails over only through the flush, by its third retransmission.
  auto flush_with_pending_logins = [](int count) {
    // Sends count logins at once, triggers one flush and returns how many were answered. Each
    // record is removed at the end, answered or not, so none stays behind in the shared list.
    std::vector<radius_wait*> waits;
    {
      std::lock_guard lock(radius_wait_mutex);
      for (int i = 0; i < count; ++i) {
        std::uint8_t id = 0;
        if (radius_send_access_request("alice", "wonderland", "", "10.200.0.10", id) == 0)
          waits.push_back(radius_wait_add(id));
      }
    }
    radius_timeout1(g_radius);
    // Takes the mutex itself, so it is called before the lock for the clean-up is taken.
    auto answered = [&] {
      std::lock_guard lock(radius_wait_mutex);
      int done = 0;
      for (radius_wait* w : waits) done += w->done;
      return done;
    };
    // Waits for all but one, since the request at the head of the queue may be dropped unanswered.
    eventually([&] { return answered() >= count - 1; });
    // Counted once more, because the last answer may have come in after the wait was satisfied.
    const int done = answered();
    std::lock_guard lock(radius_wait_mutex);
    for (radius_wait* w : waits) radius_wait_remove(w);
    return done;
  };
  s1.stop();
  // The head is dropped once sent 6 times unless the second server's answer beat it.
  EXPECT_GE(flush_with_pending_logins(3), 2) << "the second server answered";
  EXPECT_EQ(login("alice", "wonderland").accepted, 1) << "new requests go to the second";
  // The first server's return must not pull requests back; only a failure of the second one does
  // that.
  s1.start();
  EXPECT_EQ(login("alice", "wonderland").accepted, 1) << "and stay there while it answers";
  s2.stop();
  EXPECT_GE(flush_with_pending_logins(3), 2);
  EXPECT_EQ(login("alice", "wonderland").accepted, 1) << "back on the first";
  s2.start();
  // Drains the queue until -1 comes back, so no leftover request reaches a later test.
  while (radius_timeout1(g_radius) != -1) {
  }
}

}  // namespace
