// Retransmission of unanswered requests, the full queue's choices and the requests it keeps on
// disk, against stand-in servers on loopback. The retransmissions are driven with explicit
// times, so no test waits for a clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "log_capture.h"
#include "two_servers.h"

namespace {

using namespace radius_test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int dropped_replies = 0;
int count_dropped(radius_client*, const radius_packet* reply, const radius_packet&,
                  std::uintptr_t) {
  if (reply == nullptr) ++dropped_replies;
  return 0;
}

bool accounting_authenticator_ok(bytes packet) {
  const bytes sent(packet.begin() + 4, packet.begin() + 20);
  std::fill(packet.begin() + 4, packet.begin() + 20, 0);
  return sent == md5(cat({packet, text_bytes(kSecret)}));
}

struct retransmission : two_servers {
  void SetUp() override {
    two_servers::SetUp();
    dropped_replies = 0;
    radius_set_auth_reply_cb(client, count_dropped);
    radius_set_acct_reply_cb(client, count_dropped);
    radius_alarm_set(0);
  }
  int send_acct(std::uint32_t status, const std::string& session) {
    radius_packet p{};
    radius_default_pack(client, p, kRadiusAccountingRequest);
    radius_add_attr(client, p, kAttrAcctStatusType, 0, 0, status, nullptr, 0);
    radius_add_attr(client, p, kAttrAcctSessionId, 0, 0, 0, session.data(),
                    static_cast<std::uint16_t>(session.size()));
    return radius_send_request(client, p, 0);
  }
  static std::string session_of(const bytes& p) {
    const bytes v = *value_of(p, kAttrAcctSessionId);
    return {v.begin(), v.end()};
  }
};

TEST_F(retransmission, AnUnansweredAccountingRequestGoesOutAgainOnADoublingWaitAsANewRequest) {
  const auto t0 = steady::now();
  ASSERT_EQ(send_acct(kAcctStop, "S1"), 0);
  const auto t1 = steady::now();
  const bytes first = *acct1->receive();
  bytes previous = first;
  EXPECT_FALSE(value_of(previous, kAttrAcctDelayTime)) << "the first send has waited for nothing";
  EXPECT_EQ(radius_retransmit(client, t0 + 2900ms), 0) << "not due yet";

  // Waits 3, 6, 12, 24, 48, then 60 s; after two sends to a server the other one.
  struct step {
    int at_s;
    peer* server;
  };
  const std::vector<step> steps = {{3, acct1.get()},   {9, acct1.get()},   {21, acct2.get()},
                                   {45, acct2.get()},  {93, acct1.get()},  {153, acct1.get()},
                                   {213, acct2.get()}, {273, acct2.get()}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.at_s);
    EXPECT_EQ(radius_retransmit(client, t0 + std::chrono::seconds(s.at_s) - 100ms), 0);
    EXPECT_EQ(radius_retransmit(client, t1 + std::chrono::seconds(s.at_s)), 1);
    peer* other = s.server == acct1.get() ? acct2.get() : acct1.get();
    const auto sent = s.server->receive(0);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(other->receive(0));
    EXPECT_NE((*sent)[1], previous[1]) << "a changed Acct-Delay-Time needs a new identifier";
    EXPECT_TRUE(accounting_authenticator_ok(*sent));
    EXPECT_EQ(as_u32(*value_of(*sent, kAttrAcctDelayTime)), static_cast<std::uint32_t>(s.at_s));
    EXPECT_EQ(session_of(*sent), "S1");
    EXPECT_EQ(radius_queued(client), 1u);
    previous = *sent;
  }

  // A late answer to an earlier copy finds no request; the answer to the last one ends it.
  EXPECT_EQ(deliver(*acct1, reply_to(first, kRadiusAccountingResponse, kSecret)), -1);
  EXPECT_EQ(radius_queued(client), 1u);
  EXPECT_EQ(deliver(*acct2, reply_to(previous, kRadiusAccountingResponse, kSecret)), 0);
  EXPECT_EQ(radius_queued(client), 0u);
  EXPECT_EQ(radius_retransmit(client, t1 + 24h), 0);
  EXPECT_EQ(dropped_replies, 0) << "nothing was given up";
}

TEST_F(retransmission, AccessRequestsAreResentAsTheyAreByTheirLoginAndExpireUnanswered) {
  radius_packet p{};
  radius_default_pack(client, p, kRadiusAccessRequest);
  ASSERT_EQ(radius_send_request(client, p, 77), 0);
  const bytes first = *auth1->receive();
  const std::uint8_t id = first[1];
  EXPECT_EQ(radius_resend(client, id, 78), -1) << "another login's cookie";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(radius_resend(client, id, 77), 0);
    EXPECT_EQ(*auth1->receive(0), first) << "same identifier and authenticator";
  }
  ASSERT_EQ(radius_resend(client, id, 77), 0);
  EXPECT_EQ(*auth2->receive(0), first) << "after three sends to one server, the other";
  EXPECT_EQ(radius_retransmit(client, steady::now() + 5s), 0) << "the timer leaves them alone";

  radius_cancel(client, id, 77);
  EXPECT_EQ(radius_queued(client), 0u);
  EXPECT_EQ(radius_resend(client, id, 77), -1);

  ASSERT_EQ(radius_send_request(client, p, 5), 0);
  radius_retransmit(client, steady::now() + kRadiusAccessLifetime);
  EXPECT_EQ(radius_queued(client), 0u);
  EXPECT_EQ(dropped_replies, 1) << "an expired Access-Request is dropped with a null reply";
}

TEST_F(retransmission, LaterRequestsTakeThePlaceOfTheInterimsOrAccountingOnsTheySupersede) {
  ASSERT_EQ(send_acct(kAcctInterimUpdate, "A"), 0);
  ASSERT_EQ(send_acct(kAcctInterimUpdate, "B"), 0);
  ASSERT_EQ(send_acct(kAcctInterimUpdate, "A"), 0);
  EXPECT_EQ(radius_queued(client), 2u);
  ASSERT_EQ(send_acct(kAcctStop, "A"), 0);
  ASSERT_EQ(send_acct(kAcctStart, "B"), 0) << "a Start supersedes nothing";
  EXPECT_EQ(radius_queued(client), 3u) << "B's Interim, A's Stop, B's Start";
  // Accounting-Ons: a later one of the same NAS-Identifier (the probe's) replaces the earlier.
  for (const char* nas : {"TEST", "GW", "TEST"}) {
    radius_packet p{};
    radius_default_pack(client, p, kRadiusAccountingRequest);
    radius_add_attr(client, p, kAttrAcctStatusType, 0, 0, kAcctAccountingOn, nullptr, 0);
    radius_add_attr(client, p, kAttrNasIdentifier, 0, 0, 0, nas,
                    static_cast<std::uint16_t>(std::strlen(nas)));
    ASSERT_EQ(radius_send_request(client, p, 0), 0);
  }
  EXPECT_EQ(radius_queued(client), 5u);
  acct1->drain(0);
  radius_retransmit(client, steady::now() + 1h);
  std::multiset<std::string> again;
  for (const bytes& p : acct1->drain(0)) {
    const auto nas = value_of(p, kAttrNasIdentifier);
    again.insert(nas ? std::string(nas->begin(), nas->end()) : session_of(p));
  }
  EXPECT_EQ(again, (std::multiset<std::string>{"A", "B", "B", "GW", "TEST"}));
}

TEST_F(retransmission, AFullQueueGivesAnInterimsSlotToAStartOrStopAndRefusesTheRest) {
  log_capture log;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(send_acct(kAcctInterimUpdate, "s" + std::to_string(i)), 0);
  ASSERT_EQ(send_acct(kAcctStart, "new"), 0);
  acct1->drain(0);
  ASSERT_EQ(radius_queued(client), 256u);

  ASSERT_EQ(send_acct(kAcctStop, "s200"), 0) << "supersedes its own Interim";
  ASSERT_EQ(send_acct(kAcctStart, "x"), 0) << "takes the oldest Interim's slot";
  EXPECT_EQ(session_of(*acct1->receive(0)), "s200");
  EXPECT_EQ(session_of(*acct1->receive(0)), "x");
  EXPECT_EQ(radius_queued(client), 256u);
  EXPECT_EQ(send_acct(kAcctInterimUpdate, "y"), -1) << "an Interim takes no other's slot";
  EXPECT_EQ(dropped_replies, 0) << "no Start or Stop was given up";

  radius_retransmit(client, steady::now() + 1h);
  std::set<std::string> queued;
  for (const bytes& p : acct1->drain(0)) queued.insert(session_of(p));
  EXPECT_FALSE(queued.contains("s0")) << "the oldest Interim gave its slot up";
  EXPECT_TRUE(queued.contains("s1") && queued.contains("x") && queued.contains("new"));

  // Without any Interim and without a directory to keep requests in, a Stop is refused.
  radius_alarm_set(0);
  for (int i = 0; i < 253; ++i) ASSERT_EQ(send_acct(kAcctStop, "s" + std::to_string(i)), 0);
  EXPECT_EQ(send_acct(kAcctStop, "z"), -1);
  EXPECT_TRUE(log.has("radius queue is full!"));
  EXPECT_EQ(radius_alarm_get(), 1);
}

struct spool_dir {
  std::string path;
  spool_dir() {
    char name[] = "/tmp/radius_spool_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~spool_dir() { std::filesystem::remove_all(path); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(retransmission, StopsBeyondAFullQueueWaitOnDiskUntilThereIsRoomEvenAcrossARestart) {
  spool_dir dir;
  ASSERT_EQ(radius_set_spool_dir(client, dir.path + "/kept"), 0);
  std::vector<bytes> queued;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(send_acct(kAcctStop, "q" + std::to_string(i)), 0);
  queued = acct1->drain(0);
  ASSERT_EQ(queued.size(), 256u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send_acct(kAcctStop, "d" + std::to_string(i)), 0);
  EXPECT_FALSE(acct1->receive(0)) << "kept, not sent";
  EXPECT_EQ(radius_spooled(client), 3u);
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A restart: a new handle takes up what the last one kept.
  radius_destroy(client);
  client = nullptr;
  ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
  radius_configure(client, addr(kServer1), addr(kServer2), auth1->port(), acct1->port(), kSecret);
  ASSERT_EQ(radius_set_spool_dir(client, dir.path + "/kept"), 0);
  EXPECT_EQ(radius_spooled(client), 3u);
  radius_retransmit(client, steady::now() + 5s);
  std::vector<std::string> sent;
  for (const bytes& p : acct1->drain(0)) {
    EXPECT_TRUE(accounting_authenticator_ok(p));
    sent.push_back(session_of(p));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"d0", "d1", "d2"})) << "in the order they were kept";
  EXPECT_EQ(radius_spooled(client), 0u);
  EXPECT_EQ(dir.files(), 1u) << "only the directory itself is left";
}

TEST_F(retransmission, AKeptRequestComesBackOnlyWhileTheQueueHasRoomToSpare) {
  spool_dir dir;
  ASSERT_EQ(radius_set_spool_dir(client, dir.path), 0);
  for (int i = 0; i < 257; ++i) ASSERT_EQ(send_acct(kAcctStart, "q" + std::to_string(i)), 0);
  std::vector<bytes> sent = acct1->drain(0);
  ASSERT_EQ(radius_spooled(client), 1u);
  for (int i = 0; i < kRadiusSpoolReserve; ++i)
    ASSERT_EQ(deliver(*acct1, reply_to(sent[static_cast<std::size_t>(i)],
                                       kRadiusAccountingResponse, kSecret)),
              0);
  const auto now = steady::now();
  radius_retransmit(client, now);
  EXPECT_EQ(radius_spooled(client), 1u) << "the reserve stays free for new requests";
  ASSERT_EQ(deliver(*acct1, reply_to(sent[kRadiusSpoolReserve], kRadiusAccountingResponse, kSecret)),
            0);
  radius_retransmit(client, now);
  EXPECT_EQ(radius_spooled(client), 0u);
  EXPECT_EQ(session_of(*acct1->receive(0)), "q256");
}

TEST(retransmission_spool, ADirectoryOthersMayWriteIsRefused) {
  log_capture log;
  radius_client* client = nullptr;
  ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
  spool_dir dir;
  chmod(dir.path.c_str(), 0777);
  EXPECT_EQ(radius_set_spool_dir(client, dir.path), -1);
  EXPECT_TRUE(log.has("not a directory only this user may write"));
  const std::string file = dir.path + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(radius_set_spool_dir(client, file), -1);
  radius_destroy(client);
}

}  // namespace
