// Reception: checks of replies and of the servers' requests, and the answers to them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "log_capture.h"
#include "radius/radius_internal.h"
#include "two_servers.h"

namespace {

using namespace radius_test;

// Sends good, damaged and forged datagrams to the client and checks the result of reception, the
// log and the callback counters. A reply needs a queued request, since its identifier and
// authenticator come from there, so reply tests start by sending one. Server requests stand alone,
// but an answered one is remembered and a copy gets the stored answer. The counters are globals
// reset by the fixture; tests swap in the answering handler where the replay memory matters.
int g_replies = 0;
int g_requests = 0;
std::uint16_t g_request_port = 0;

int count_reply(radius_client*, const radius_packet* reply, const radius_packet&, std::uintptr_t) {
  if (reply != nullptr) ++g_replies;
  return 1;
}
// Returns 5 without answering, so a copy of the request is handled anew. The port is kept in host
// order to compare with peer::port.
int count_request(radius_client*, const radius_packet&, const sockaddr_in& from) {
  ++g_requests;
  g_request_port = ntohs(from.sin_port);
  return 5;
}

struct reception : two_servers {
  void SetUp() override {
    two_servers::SetUp();
    g_replies = g_requests = 0;
    radius_set_auth_reply_cb(client, count_reply);
    radius_set_acct_reply_cb(client, count_reply);
    radius_set_coa_request_cb(client, count_request);
  }
  // Gives back the bytes as sent: reply_to takes the identifier and the authenticator from them.
  bytes queued_access_request() {
    EXPECT_EQ(send(kRadiusAccessRequest), 0);
    return *auth1->receive();
  }
};

TEST_F(reception, MalformedDatagramsAreDroppedWithOneLine) {
  const bytes request = queued_access_request();
  bytes long_field = reply_to(request, kRadiusAccessAccept, kSecret);
  long_field.resize(30, 0);  // 30 bytes, length field 20
  bytes bad_attr = reply_to(request, kRadiusAccessAccept, kSecret, attr(kAttrUserName, {'a'}));
  // Damage is done after signing, and the log shows that structure is judged first: the line names
  // the attributes, not the authenticator.
  bad_attr[21] = 0;  // zero-length attribute
  bytes past_end = reply_to(request, kRadiusAccessAccept, kSecret, attr(kAttrUserName, {'a'}));
  // The packet is 23 bytes and the attribute starts at 20, so a length of 9 would end it at 29.
  past_end[21] = 9;
  struct row {
    const char* name;
    bytes data;
    const char* line;
  };
  const row rows[] = {
      {"19 bytes", bytes(19, 2), "too short: 19 < 20"},
      {"length field", long_field, "wrong length field 20 != 30"},
      {"zero-length attribute", bad_attr, "malformed attributes"},
      {"attribute past the end", past_end, "malformed attributes"},
      {"oversized datagram", bytes(5000, 2), "wrong length field"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log;
    EXPECT_EQ(deliver(*auth1, r.data), -1);
    EXPECT_TRUE(log.has(r.line));
    EXPECT_EQ(log.lines().size(), 1u);
  }
  EXPECT_EQ(g_replies, 0);
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessAccept, kSecret)), 1)
      << "the request stayed queued";
}

TEST_F(reception, RepliesFromElsewhereLeaveTheRequestQueued) {
  const bytes request = queued_access_request();
  const bytes reply = reply_to(request, kRadiusAccessAccept, kSecret);
  // One check is isolated at a time: this sender has the right port at a wrong address, the next
  // the right address with a wrong port.
  peer stranger(kStranger, auth1->port());
  peer other_port(kServer1);
  log_capture log;
  EXPECT_EQ(deliver(stranger, reply), -1);
  EXPECT_TRUE(log.has("Received radius reply from wrong address 7f000003!"));
  EXPECT_EQ(deliver(other_port, reply), -1);
  EXPECT_TRUE(log.has("Received radius packet from wrong port"));
  EXPECT_EQ(deliver(*auth1, reply), 1);
  EXPECT_EQ(g_replies, 1);
}

TEST_F(reception, SpoofedReplyChangesNothing) {
  const bytes request = queued_access_request();
  bytes forged = reply_to(request, kRadiusAccessAccept, "guess");
  log_capture log;
  // Sent from a valid server address, so the signature is what fails. Had it counted as an answer,
  // later requests would have moved to the second server.
  EXPECT_EQ(deliver(*auth2, forged), -1);
  EXPECT_TRUE(log.has("Authenticator does not match request!"));
  // The forged reply came from the second server's address: the server choice stays.
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessAccept, kSecret)), 1);
  EXPECT_EQ(g_replies, 1);
  // A second copy of the good reply finds nothing queued.
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessAccept, kSecret)), -1);
  EXPECT_TRUE(log.has("No such id in radius queue: 0!"));
  EXPECT_TRUE(log.has("Matching request was not found in queue: 0!"));
  ASSERT_EQ(send(kRadiusAccessRequest), 0);
  EXPECT_TRUE(auth1->receive()) << "requests still go to the first server";
}

TEST_F(reception, AccessRequestsCarryAMessageAuthenticatorThatChecks) {
  const bytes request = queued_access_request();
  const auto value = value_of(request, kAttrMessageAuthenticator);
  ASSERT_TRUE(value);
  bytes zeroed = request;
  // The digest was computed with its own sixteen bytes set to zero, so they are found and cleared
  // before it is repeated.
  const auto at = std::search(zeroed.begin(), zeroed.end(), value->begin(), value->end());
  std::fill(at, at + 16, 0);
  EXPECT_EQ(*value, hmac_md5(text_bytes(kSecret), zeroed));
}

TEST_F(reception, MessageAuthenticatorOfRepliesIsVerifiedAndCanBeRequired) {
  log_capture log;
  bytes request = queued_access_request();
  bytes tampered = reply_to(request, kRadiusAccessAccept, kSecret, {}, true);
  // The attribute starts at 20 and its value at 22, so index 25 is the fourth byte of the digest.
  tampered[25] ^= 1;  // inside the Message-Authenticator; re-sign the packet around it
  {
    bytes draft = tampered;
    // A reply's authenticator is computed with the request's authenticator in its place. Signing
    // again makes the packet pass that check, leaving the Message-Authenticator as the one thing
    // wrong.
    std::copy(request.begin() + 4, request.begin() + 20, draft.begin() + 4);
    const bytes auth = md5(cat({draft, text_bytes(kSecret)}));
    std::copy(auth.begin(), auth.end(), tampered.begin() + 4);
  }
  EXPECT_EQ(deliver(*auth1, tampered), -1);
  EXPECT_TRUE(log.has("Message-Authenticator does not match request!"));
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessAccept, kSecret, {}, true)), 1);

  radius_set_msgauth_required(client, true);
  request = queued_access_request();
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessReject, kSecret)), -1);
  EXPECT_TRUE(log.has("without Message-Authenticator"));
  EXPECT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessReject, kSecret, {}, true)), 1);
  // Accounting-Responses are not Access replies: none carries one.
  ASSERT_EQ(send(kRadiusAccountingRequest), 0);
  const bytes acct = *acct1->receive();
  EXPECT_EQ(deliver(*acct1, reply_to(acct, kRadiusAccountingResponse, kSecret)), 1);
  // The accepted reply, the signed rejection and the accounting response; the two refused ones
  // left their requests queued.
  EXPECT_EQ(g_replies, 3);
}

TEST_F(reception, ServerRequestsAreCheckedAndRepliesAreNotReplayed) {
  const bytes disconnect = server_request(kRadiusDisconnectRequest, 9, kSecret,
                                          attr(kAttrFramedIpAddress, u32(0x0ac8000a)));
  peer from_server(kServer2);  // any source port of a server's address
  peer stranger(kStranger);
  bytes changed = disconnect;
  changed.back() ^= 1;
  log_capture log;
  EXPECT_EQ(deliver(stranger, disconnect), -1);
  EXPECT_TRUE(log.has("Received radius request from wrong address 7f000003!"));
  EXPECT_EQ(deliver(from_server, changed), -1);
  EXPECT_TRUE(log.has("Authenticator did not match MD5 of packet!"));
  EXPECT_EQ(g_requests, 0);
  EXPECT_EQ(deliver(from_server, disconnect), 5);
  EXPECT_EQ(g_request_port, from_server.port());
  // Not answered (the handler could not act): the server's copy is handled again.
  EXPECT_EQ(deliver(from_server, disconnect), 5);
  const bytes coa = server_request(kRadiusCoaRequest, 9, kSecret, attr(kAttrUserName, {'a'}));
  // Identifier 9 again with another code: still a request of its own, the third handled.
  EXPECT_EQ(deliver(from_server, coa), 5);
  EXPECT_EQ(g_requests, 3);
}

// Answering is what makes a request remembered. The answer must repeat the identifier and be
// signed over the request's authenticator, bytes 4 to 19, or the server could not match it.
int answer_ack(radius_client* client, const radius_packet& request, const sockaddr_in& from) {
  ++g_requests;
  radius_packet answer{};
  radius_default_pack(client, answer, kRadiusDisconnectAck);
  answer[1] = request[1];
  return radius_coa_reply(client, answer, from, request.data() + 4);
}

// The stamp is part of the signed bytes, so the same identifier with another second gives another
// authenticator.
bytes stamped_disconnect(std::uint8_t id, std::time_t stamp) {
  return server_request(kRadiusDisconnectRequest, id, kSecret,
                        cat({attr(kAttrFramedIpAddress, u32(0x0ac8000a)),
                             attr(kAttrEventTimestamp, u32(static_cast<std::uint32_t>(stamp)))}));
}

TEST_F(reception, ACopyOfAnAnsweredRequestGetsTheSameAnswerAndActsNoMore) {
  radius_set_coa_request_cb(client, answer_ack);
  peer server(kServer1), retransmitting(kServer1);  // two source ports of one server
  // One clock reading for both requests, so that they differ even across a second's boundary.
  const std::time_t now = std::time(nullptr);
  const bytes request = stamped_disconnect(4, now);
  EXPECT_EQ(deliver(server, request), 0);
  const auto first = server.receive();
  ASSERT_TRUE(first);
  log_capture log;
  EXPECT_EQ(deliver(retransmitting, request), 0);
  EXPECT_EQ(retransmitting.receive(), first);  // the lost ACK, once more
  EXPECT_EQ(g_requests, 1);
  EXPECT_TRUE(log.has("Answered a repeated radius request 4 from 7f000001 again"));
  // The same identifier with another authenticator is another request; another server's copy
  // of the bytes is not this server's request.
  EXPECT_EQ(deliver(server, stamped_disconnect(4, now - 1)), 0);
  EXPECT_TRUE(server.receive());
  EXPECT_EQ(g_requests, 2);
}

std::chrono::steady_clock::time_point g_clock;
std::chrono::steady_clock::time_point test_clock() { return g_clock; }

TEST_F(reception, ARequestWithoutEventTimestampIsRememberedForADayAndNoLonger) {
  radius_set_coa_request_cb(client, answer_ack);
  // seen_at stays fixed while g_clock moves, which makes the steps below offsets from the first
  // sight and not from each other.
  const auto seen_at = g_clock = std::chrono::steady_clock::now();
  radius_set_clock(client, test_clock);
  peer server(kServer1);
  const bytes request =
      server_request(kRadiusDisconnectRequest, 9, kSecret, attr(kAttrFramedIpAddress, u32(0x0ac8000a)));
  EXPECT_EQ(deliver(server, request), 0);
  const auto first = server.receive();
  ASSERT_TRUE(first);
  using namespace std::chrono_literals;
  // 301 seconds lies just past the window for stamped requests; 23 h 59 min is 86340 s, a minute
  // short of the day.
  for (const std::chrono::seconds later : {301s, std::chrono::seconds(23h + 59min)}) {
    g_clock = seen_at + later;
    SCOPED_TRACE(later.count());
    EXPECT_EQ(deliver(server, request), 0);
    EXPECT_EQ(server.receive(), first) << "the same answer again";
    EXPECT_EQ(g_requests, 1) << "a replay acts no more";
  }
  // 86460 s after the first sight. The copy answered two minutes earlier did not renew the entry,
  // or this one would be taken for a repeat as well.
  g_clock = seen_at + 24h + 1min;
  EXPECT_EQ(deliver(server, request), 0);
  EXPECT_TRUE(server.receive());
  EXPECT_EQ(g_requests, 2);
}

TEST_F(reception, TheReplayMemoryHoldsTheLatestRequestsOnly) {
  radius_set_coa_request_cb(client, answer_ack);
  peer server(kServer1);
  // The identifier is one byte and repeats after 256 requests; the number as text in an attribute
  // keeps the authenticators distinct.
  auto request = [](int n) {
    return server_request(kRadiusDisconnectRequest, static_cast<std::uint8_t>(n), kSecret,
                          cat({attr(kAttrFramedIpAddress, u32(0x0ac8000a)),
                               attr(kAttrNasIdentifier, text_bytes(std::to_string(n)))}));
  };
  // One more than fits, so that request 0 is pushed out and request 1 is the oldest left.
  const int count = static_cast<int>(kRadiusReplayMaxEntries) + 1;
  for (int n = 0; n < count; ++n) ASSERT_EQ(deliver(server, request(n)), 0);
  server.drain(0);
  EXPECT_EQ(client->seen.size(), kRadiusReplayMaxEntries);
  EXPECT_EQ(g_requests, count);
  // Asked before request 0, because handling that one again adds an entry and changes what is
  // remembered.
  EXPECT_EQ(deliver(server, request(count - 1)), 0);
  EXPECT_EQ(g_requests, count) << "the latest is remembered";
  EXPECT_EQ(deliver(server, request(0)), 0);
  EXPECT_EQ(g_requests, count + 1) << "the oldest was forgotten";
}

TEST_F(reception, EventTimestampsOutsideFiveMinutesAreDropped) {
  radius_set_coa_request_cb(client, answer_ack);
  peer server(kServer2);
  // The 290 leaves ten seconds for the time between stamping and checking.
  const std::pair<long long, bool> rows[] = {
      {-301, false}, {301, false}, {-290, true}, {290, true}, {0, true}};
  std::uint8_t id = 20;
  for (auto [offset, passes] : rows) {
    SCOPED_TRACE(offset);
    log_capture log;
    const int before = g_requests;
    EXPECT_EQ(deliver(server, stamped_disconnect(id++, std::time(nullptr) + offset)),
              passes ? 0 : -1);
    EXPECT_EQ(g_requests, before + (passes ? 1 : 0));
    if (!passes) {
      EXPECT_TRUE(log.has("Event-Timestamp"));
    }
  }
}

TEST_F(reception, DropLinesOfOneSenderComeAtMostOncePerSecond) {
  peer flooder(kStranger), other(kServer2);
  log_capture log;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(deliver_as_sent(flooder, bytes(19, 2)), -1);
  // Within one second, or across one boundary of it.
  EXPECT_GE(log.lines().size(), 1u);
  EXPECT_LE(log.lines().size(), 2u);
  // Another sender is limited on its own.
  EXPECT_EQ(deliver_as_sent(other, bytes(18, 2)), -1);
  EXPECT_TRUE(log.has("18 < 20"));
  // A second later the next line tells how many were held back.
  bool counted = false;
  // Up to 40 rounds of 100 ms: the count appears with the first line let through after the second
  // is over, so the flood must go on to bring it out.
  for (int i = 0; i < 40 && !counted; ++i) {
    deliver_as_sent(flooder, bytes(19, 2));
    counted = log.has("more dropped lines not shown");
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(counted);
}

TEST_F(reception, CoaReplyCarriesIdAndAnswerAuthenticator) {
  peer from_server(kServer1);
  // Built for its authenticator alone and not sent; the answer goes straight to the address given.
  const bytes request = server_request(kRadiusDisconnectRequest, 77, kSecret, {});
  radius_packet answer{};
  radius_default_pack(client, answer, kRadiusDisconnectAck);
  answer[1] = 77;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr(kServer1);
  to.sin_port = htons(from_server.port());
  ASSERT_EQ(radius_coa_reply(client, answer, to, request.data() + 4), 0);
  const bytes got = *from_server.receive();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], kRadiusDisconnectAck);
  EXPECT_EQ(got[1], 77);
  bytes draft = got;
  std::copy(request.begin() + 4, request.begin() + 20, draft.begin() + 4);
  // With 20 bytes and no attributes, what follows offset 4 is exactly the sixteen-byte
  // authenticator.
  EXPECT_EQ(bytes(got.begin() + 4, got.end()), md5(cat({draft, text_bytes(kSecret)})));
}

}  // namespace
