// The request queue, its flush and the choice of server, against stand-in servers on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_capture.h"
#include "two_servers.h"

namespace {

using namespace radius_test;

// Fills, flushes and answers the client's request queue and watches from the server sockets where
// the datagrams go. The callback below tallies real and null replies in one global, which the
// fixture clears along with the alarm before a test. Two tests build their own client with a
// single server and must destroy it themselves. Counts of resent datagrams hold because the
// sockets are drained before the step being measured.
struct callback_calls {
  int with_reply = 0;
  int dropped = 0;
  std::vector<std::uint8_t> dropped_codes;
};
callback_calls calls;

// A null reply marks a request given up by the flush. Its 7 differs from the 1 for a real answer,
// so the flush test can tell whose result comes back. Byte 0 of the request is its code.
int record_reply(radius_client*, const radius_packet* reply, const radius_packet& request,
                 std::uintptr_t) {
  if (reply == nullptr) {
    ++calls.dropped;
    calls.dropped_codes.push_back(request[0]);
    return 7;
  }
  ++calls.with_reply;
  return 1;
}

struct queue : two_servers {
  void SetUp() override {
    two_servers::SetUp();
    calls = {};
    radius_set_auth_reply_cb(client, record_reply);
    radius_set_acct_reply_cb(client, record_reply);
    radius_alarm_set(0);
  }
};

TEST_F(queue, IdentifiersCountUpAndWrapOnceTheSlotIsFree) {
  auto first = auth1->receive();
  EXPECT_FALSE(first) << "nothing sent before a request";
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  const bytes request0 = *auth1->receive();
  EXPECT_EQ(request0[1], 0);
  // Together with the first request this holds identifiers 0 to 255, 256 slots in all. The next
  // number would be 0 again, so 0 has to be answered before another send.
  for (int i = 1; i < 256; ++i) ASSERT_EQ(send(kRadiusAccessRequest), 0);
  const auto rest = auth1->drain();
  ASSERT_EQ(rest.size(), 255u);
  EXPECT_EQ(rest.back()[1], 255);
  ASSERT_EQ(deliver(*auth1, reply_to(request0, kRadiusAccessAccept, kSecret)), 1);
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  EXPECT_EQ((*auth1->receive())[1], 0);
}

TEST_F(queue, AFullQueueRefusesAnAccessRequestAndDropsNothingQueued) {
  log_capture log;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(send(kRadiusAccessRequest), 0);
  // Empties the socket, so the later check for resends sees new datagrams only.
  auth1->drain(0);
  radius_packet p{};
  radius_default_pack(client, p, kRadiusAccessRequest);
  EXPECT_EQ(radius_send_request(client, p, 0), -1);
  EXPECT_EQ(p[1], 0) << "a refused request gets no identifier";
  EXPECT_TRUE(log.has("radius queue is full! id = 0"));
  EXPECT_EQ(radius_alarm_get(), 1);
  EXPECT_EQ(calls.dropped, 0);
  EXPECT_FALSE(auth1->receive(0)) << "no burst of resends";
  // A slot freed by an answer is taken by the next request, wherever it lies.
  radius_cancel(client, 7, 0);
  // The other 255 slots are still taken, so the search must pass over them to reach 7.
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  EXPECT_EQ((*auth1->receive())[1], 7);
}

TEST_F(queue, FlushSendsSixMoreTimesThenDropsWithNullReply) {
  ASSERT_EQ(send(kRadiusAccountingRequest), 0);
  ASSERT_EQ(acct1->drain().size(), 1u);
  EXPECT_EQ(radius_timeout1(client), 7) << "the result of the dropped request's callback";
  // One send is already drained; the six repeats split into two more to the first server and four
  // to the second, 3 + 4 = 7 sends in all.
  EXPECT_EQ(acct1->drain().size(), 2u);
  EXPECT_EQ(acct2->drain().size(), 4u);
  EXPECT_EQ(auth1->drain().size() + auth2->drain().size(), 0u) << "accounting goes to acct port";
  EXPECT_EQ(calls.dropped_codes, std::vector<std::uint8_t>{kRadiusAccountingRequest});
}

TEST_F(queue, FlushOfEmptyQueue) {
  log_capture log;
  EXPECT_EQ(radius_timeout1(client), -1);
  EXPECT_TRUE(log.has("radius_timeout1 called - start"));
  EXPECT_TRUE(log.has("radius_timeout1 called - third case"));
  EXPECT_FALSE(log.has("first case"));
}

TEST_F(queue, ReplyFromSecondServerMovesLaterRequestsThereAndBack) {
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  const bytes first = *auth1->receive();
  // The second server may answer (the flush would have failed over); later requests follow it.
  ASSERT_EQ(deliver(*auth2, reply_to(first, kRadiusAccessReject, kSecret)), 1);
  ASSERT_EQ(send(kRadiusAccountingRequest), 0);
  const bytes second = *acct2->receive();
  EXPECT_FALSE(acct1->receive(100));
  // The current choice follows the server of the last accepted reply, whichever port it used: an
  // accounting answer moves logins back as well.
  ASSERT_EQ(deliver(*acct1, reply_to(second, kRadiusAccountingResponse, kSecret)), 1);
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  EXPECT_TRUE(auth1->receive());
}

TEST(queue_one_server, NoFailoverWithoutSecondServer) {
  calls = {};
  // Linux delivers a datagram for 0.0.0.0 to the sender's own address: `stray` would see it.
  peer server(kServer2);
  peer stray(kServer1, server.port());
  ASSERT_TRUE(stray.ok());
  radius_client* client = nullptr;
  ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
  radius_configure(client, addr(kServer2), 0, server.port(), server.port(), kSecret);
  radius_set_auth_reply_cb(client, record_reply);
  radius_packet p{};
  radius_default_pack(client, p, kRadiusAccessRequest);
  ASSERT_EQ(radius_send_request(client, p, 0), 0);
  radius_timeout1(client);
  // The first send plus six repeats, with nothing diverted to the absent second address.
  EXPECT_EQ(server.drain().size(), 7u);
  EXPECT_EQ(stray.drain().size(), 0u);
  EXPECT_EQ(calls.dropped, 1);
  radius_destroy(client);
}

TEST(queue_secret, LongSecretIsCutTo128Bytes) {
  log_capture log;
  radius_client* client = nullptr;
  ASSERT_EQ(radius_create(&client, addr("127.0.0.1"), 0), 0);
  peer server(kServer1);
  const std::string secret(200, 'k');
  radius_configure(client, addr(kServer1), 0, server.port(), server.port(), secret);
  EXPECT_TRUE(log.has("Radius secret too long. Truncating to 128 characters"));
  EXPECT_FALSE(log.has(secret.substr(0, 20))) << "the secret never reaches a log";
  radius_packet p{};
  radius_default_pack(client, p, kRadiusAccountingRequest);
  ASSERT_EQ(radius_send_request(client, p, 0), 0);
  bytes sent = *server.receive();
  const bytes auth(sent.begin() + 4, sent.begin() + 20);
  // An accounting authenticator is the MD5 of the packet with sixteen zero bytes in that field,
  // followed by the secret. A match with the first 128 bytes shows the cut secret is the one
  // signed with.
  std::fill(sent.begin() + 4, sent.begin() + 20, 0);
  EXPECT_EQ(auth, md5(cat({sent, text_bytes(secret.substr(0, 128))})));
  radius_destroy(client);
}

}  // namespace
