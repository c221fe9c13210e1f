// The gateway's exchanges: the accounting requests, the Access-Request of a login, the reply
// callbacks and the Disconnect handler, against stand-in servers on loopback.
#include "radius/gateway.h"

#include <gtest/gtest.h>

#include "clients/client_table.h"
#include "core/globals.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "two_servers.h"

namespace {

using namespace radius_test;

struct gateway : two_servers {
  void SetUp() override {
    two_servers::SetUp();
    g_radius = client;
    g_radius_nas.nas_id = "AA-BB-CC-00-11-22";
    g_radius_nas.nas_ip = addr("10.200.0.1");
    g_lan_bridge = "br-lan";
    radius_set_auth_reply_cb(client, on_radius_auth_reply);
    radius_set_acct_reply_cb(client, on_radius_acct_reply);
    radius_set_coa_request_cb(client, on_radius_disconnect);
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
  }
  void TearDown() override {
    g_radius = nullptr;
    two_servers::TearDown();
  }
  // Starts a session on the address entered by SetUp and hands back the live record, not a copy:
  // the disconnect test sees its active flag change through this reference.
  client_record& active_session() {
    client_record* r =
        client_session_start("ann", "10.200.0.10", "10.200.0.10", "AA-BB-CC-DD-EE-FF", "2048kbit",
                             "1024kbit", 0, 0, 0, 0, "", 0, 1);
    r->acct_session_id = "2912262110420042";
    return *r;
  }
  // Keeps wire order and repeats, so comparing the result checks sequence and presence of
  // attributes at once. The walk ends at a malformed length, which then shows as missing types.
  std::vector<int> types_of(const bytes& p) {
    std::vector<int> out;
    for (const auto& [t, v] : attributes_of(p)) out.push_back(t);
    return out;
  }
};

// The fourteen types that follow the head of a Start or Stop. Comparison is by position, so a
// change in the order in which the gateway appends them must be made here too.
const std::vector<int> kSessionBlock = {kAttrUserName,
                                        kAttrCallingStationId,
                                        kAttrCalledStationId,
                                        kAttrNasPortType,
                                        kAttrNasPortId,
                                        kAttrNasIpAddress,
                                        kAttrNasIdentifier,
                                        kAttrFramedIpAddress,
                                        kAttrVendorSpecific,
                                        kAttrAcctInputOctets,
                                        kAttrAcctOutputOctets,
                                        kAttrAcctInputGigawords,
                                        kAttrAcctOutputGigawords,
                                        kAttrAcctSessionTime};

std::vector<int> with(std::vector<int> head, const std::vector<int>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(gateway, AccountingRequestsCarryTheirAttributesInOrder) {
  client_record& r = active_session();
  radius_send_acct_start(r);
  const bytes start = *acct1->receive();
  EXPECT_EQ(types_of(start), with({kAttrAcctStatusType, kAttrAcctSessionId}, kSessionBlock));
  EXPECT_EQ(as_u32(*value_of(start, kAttrAcctOutputOctets)), 0u);
  EXPECT_EQ(as_u32(*value_of(start, kAttrAcctSessionTime)), 0u);
  EXPECT_EQ(*value_of(start, kAttrCallingStationId), text_bytes("AA-BB-CC-DD-EE-FF"));
  EXPECT_EQ(*value_of(start, kAttrFramedIpAddress), u32(0x0ac8000a));

  // Octet counters are 32 bits wide, so a larger total is split: 5000000000 = 1 * 4294967296 +
  // 705032704 gives 1 gigaword and 705032704 octets. Download goes out as Output and upload as
  // Input, seen from the gateway.
  r.download_total = 5000000000ull;
  r.upload_total = 7;
  r.session_time = 65;
  radius_send_acct_interim(r);
  const bytes interim = *acct1->receive();
  EXPECT_EQ(as_u32(*value_of(interim, kAttrAcctStatusType)), kAcctInterimUpdate);
  EXPECT_EQ(as_u32(*value_of(interim, kAttrAcctOutputOctets)), 705032704u);
  EXPECT_EQ(as_u32(*value_of(interim, kAttrAcctOutputGigawords)), 1u);
  EXPECT_EQ(as_u32(*value_of(interim, kAttrAcctInputOctets)), 7u);
  EXPECT_EQ(as_u32(*value_of(interim, kAttrAcctSessionTime)), 65u);

  radius_send_acct_stop(r, kCauseIdleTimeout);
  const bytes stop = *acct1->receive();
  // The cause stands between the status and the session identifier here; the host variant below
  // starts with the session identifier instead, so the two need separate lists.
  EXPECT_EQ(types_of(stop), with({kAttrAcctStatusType, kAttrAcctTerminateCause, kAttrAcctSessionId},
                                 kSessionBlock));
  EXPECT_EQ(as_u32(*value_of(stop, kAttrAcctTerminateCause)), kCauseIdleTimeout);

  radius_send_acct_stop_host(r);
  const bytes host = *acct1->receive();
  EXPECT_EQ(types_of(host), with({kAttrAcctSessionId, kAttrAcctStatusType, kAttrAcctTerminateCause},
                                 kSessionBlock));
  EXPECT_EQ(as_u32(*value_of(host, kAttrAcctTerminateCause)), kCauseHostRequest);

  // A user name over 253 bytes is left out; a MAC text goes with its own length.
  r.user = std::string(300, 'u');
  r.mac = "AA-BB";
  radius_send_acct_stop(r, kCauseUserRequest);
  const bytes long_user = *acct1->receive();
  EXPECT_FALSE(value_of(long_user, kAttrUserName));
  EXPECT_EQ(*value_of(long_user, kAttrCallingStationId), text_bytes("AA-BB"));
}

TEST_F(gateway, AccountingOnAndProbe) {
  radius_send_acct_on(0);
  const bytes on = *acct1->receive();
  EXPECT_EQ(types_of(on), (std::vector<int>{kAttrAcctStatusType, kAttrNasIdentifier,
                                            kAttrAcctDelayTime, kAttrNasIpAddress}));
  EXPECT_EQ(*value_of(on, kAttrNasIdentifier), text_bytes("AA-BB-CC-00-11-22"));
  EXPECT_EQ(*value_of(on, kAttrNasIpAddress), u32(0x0ac80001));
  radius_send_acct_on(1);
  const bytes probe = *acct1->receive();
  EXPECT_EQ(*value_of(probe, kAttrNasIdentifier), text_bytes("TEST"));
  EXPECT_EQ(*value_of(probe, kAttrNasIpAddress), u32(0));
  radius_status_set(false);
  g_radius_online = 0;
  ASSERT_EQ(deliver(*acct1, reply_to(probe, kRadiusAccountingResponse, kSecret)), 1);
  EXPECT_EQ(g_radius_online, 1);
  EXPECT_EQ(radius_status_get(), "Online");
}

TEST_F(gateway, AccessRequestOfALogin) {
  std::uint8_t id = 0;
  {
    // Send and add share one hold of the mutex, so code that takes it to look up the identifier
    // cannot run between them and miss the record.
    std::lock_guard lock(radius_wait_mutex);
    ASSERT_EQ(radius_send_access_request("ann", "pw", "aa:bb:cc:dd:ee:ff", "10.200.0.10", id), 0);
    radius_wait_add(id);
  }
  const bytes request = *auth1->receive();
  EXPECT_EQ(types_of(request),
            (std::vector<int>{kAttrUserName, kAttrUserPassword, kAttrNasIdentifier,
                              kAttrNasIpAddress, kAttrNasPortType, kAttrCallingStationId,
                              kAttrCalledStationId, kAttrNasPortId, kAttrFramedIpAddress,
                              kAttrVendorSpecific, kAttrMessageAuthenticator}));
  EXPECT_EQ(*value_of(request, kAttrCallingStationId), text_bytes("aa-bb-cc-dd-ee-ff"));
  EXPECT_EQ(as_u32(*value_of(request, kAttrNasPortType)), 19u);
  {
    std::lock_guard lock(radius_wait_mutex);
    // A 254-byte name plus the two header bytes makes 256, more than an attribute's one-byte
    // length can say. The 129-byte password is one over the 128 that RFC 2865 allows. Both calls
    // report failure with -1.
    EXPECT_EQ(radius_send_access_request("ann", std::string(129, 'p'), "", "10.200.0.10", id), -1);
    EXPECT_EQ(radius_send_access_request(std::string(254, 'u'), "pw", "", "10.200.0.10", id), -1);
    // Byte 1 of the packet is the identifier the record was filed under. Pending records are
    // global, so this one must not stay behind for a later test.
    radius_wait_remove(radius_wait_find(request[1]));
  }
}

TEST_F(gateway, AccessRepliesFillThePendingRecord) {
  struct row {
    const char* name;
    std::uint8_t code;
    bytes attrs;
    radius_wait expected;
  };
  auto expect = [](std::uint32_t timeout, std::string rate, std::uint32_t up, std::uint32_t down,
                   std::uint64_t quota, std::uint16_t interim) {
    radius_wait w;
    w.accepted = 1;
    w.done = 1;
    // 0xffffffff is taken as no limit and gives 0, while another value beyond the signed 32-bit
    // range is capped: 3000000000 becomes 2147483647.
    w.session_timeout = timeout;
    w.rate_limit = std::move(rate);
    w.max_up = up;
    w.max_down = down;
    // The high part counts units of 4294967296 bytes: 2 * 4294967296 + 5 = 8589934597. A low part
    // alone is taken as it is.
    w.quota = quota;
    // A 16-bit field. 30 seconds is dropped to 0 and 60 is kept; 65596 is capped at 65535, where
    // plain truncation would give 65596 - 65536 = 60, a valid-looking interval.
    w.interim_interval = interim;
    return w;
  };
  // A rejection completes the record and changes nothing else, even though its row carries a
  // Session-Timeout of 5.
  radius_wait rejected;
  rejected.done = 1;
  const row rows[] = {
      {"full accept", kRadiusAccessAccept,
       cat({attr(kAttrSessionTimeout, u32(3600)),
            vsa(kVendorMikrotik, kMikrotikRateLimit, text_bytes("1M/2M")),
            vsa(kVendorMikrotik, kMikrotikQuotaLow, u32(1000000)),
            vsa(kVendorWispr, kWisprMaxUp, u32(2097152)),
            vsa(kVendorWispr, kWisprMaxDown, u32(4194304))}),
       expect(3600, "1M/2M", 2097152, 4194304, 1000000, 0)},
      {"no limit, short interim", kRadiusAccessAccept,
       cat({attr(kAttrSessionTimeout, u32(0xffffffff)), attr(kAttrAcctInterimInterval, u32(30))}),
       expect(0, "", 0, 0, 0, 0)},
      {"interim 60", kRadiusAccessAccept, attr(kAttrAcctInterimInterval, u32(60)),
       expect(0, "", 0, 0, 0, 60)},
      {"interim 600", kRadiusAccessAccept, attr(kAttrAcctInterimInterval, u32(600)),
       expect(0, "", 0, 0, 0, 600)},
      {"values that would wrap", kRadiusAccessAccept,
       cat({attr(kAttrSessionTimeout, u32(3000000000u)),
            attr(kAttrAcctInterimInterval, u32(65596))}),
       expect(2147483647u, "", 0, 0, 0, 65535)},
      {"gigaword quota", kRadiusAccessAccept,
       cat({vsa(kVendorMikrotik, kMikrotikQuotaHigh, u32(2)),
            vsa(kVendorMikrotik, kMikrotikQuotaLow, u32(5))}),
       expect(0, "", 0, 0, 8589934597ull, 0)},
      {"rate text for a shell", kRadiusAccessAccept,
       vsa(kVendorMikrotik, kMikrotikRateLimit, text_bytes("1M/2M;reboot")),
       expect(0, "", 0, 0, 0, 0)},
      {"rate with burst part", kRadiusAccessAccept,
       vsa(kVendorMikrotik, kMikrotikRateLimit, text_bytes("1M/2M 2M/4M")),
       expect(0, "", 0, 0, 0, 0)},
      {"short integer", kRadiusAccessAccept, attr(kAttrSessionTimeout, bytes{1, 2}),
       expect(0, "", 0, 0, 0, 0)},
      {"reject", kRadiusAccessReject, attr(kAttrSessionTimeout, u32(5)), rejected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::uint8_t id = 0;
    radius_wait* w = nullptr;
    {
      std::lock_guard lock(radius_wait_mutex);
      ASSERT_EQ(radius_send_access_request("ann", "pw", "", "10.200.0.10", id), 0);
      // The pointer is used after the lock is dropped and taken again; the record stays in place
      // until it is removed at the end of the row.
      w = radius_wait_add(id);
    }
    const bytes request = *auth1->receive();
    ASSERT_EQ(deliver(*auth1, reply_to(request, r.code, kSecret, r.attrs, true)), 1);
    std::lock_guard lock(radius_wait_mutex);
    EXPECT_EQ(w->done, 1);
    EXPECT_EQ(w->accepted, r.expected.accepted);
    EXPECT_EQ(w->session_timeout, r.expected.session_timeout);
    EXPECT_EQ(w->rate_limit, r.expected.rate_limit);
    EXPECT_EQ(w->max_up, r.expected.max_up);
    EXPECT_EQ(w->max_down, r.expected.max_down);
    EXPECT_EQ(w->quota, r.expected.quota);
    EXPECT_EQ(w->interim_interval, r.expected.interim_interval);
    radius_wait_remove(w);
  }
}

TEST_F(gateway, AnIgnoredRateLimitIsLoggedEscaped) {
  std::uint8_t id = 0;
  radius_wait* w = nullptr;
  {
    std::lock_guard lock(radius_wait_mutex);
    ASSERT_EQ(radius_send_access_request("ann", "pw", "", "10.200.0.10", id), 0);
    w = radius_wait_add(id);
  }
  const bytes request = *auth1->receive();
  log_capture log;
  ASSERT_EQ(deliver(*auth1, reply_to(request, kRadiusAccessAccept, kSecret,
                                     vsa(kVendorMikrotik, kMikrotikRateLimit,
                                         text_bytes("1M/2M\nradius: 1: forged line")),
                                     true)),
            1);
  // The line break inside the received text becomes a question mark. Written raw, it would start a
  // second line that reads like one of the program's own.
  EXPECT_TRUE(log.has("Ignored Rate-Limit \"1M/2M?radius: 1: forged line\""));
  std::lock_guard lock(radius_wait_mutex);
  radius_wait_remove(w);
}

TEST_F(gateway, FlushedLoginKeepsItsRecordWaiting) {
  std::uint8_t id = 0;
  radius_wait* w = nullptr;
  {
    std::lock_guard lock(radius_wait_mutex);
    ASSERT_EQ(radius_send_access_request("ann", "pw", "", "10.200.0.10", id), 0);
    w = radius_wait_add(id);
  }
  // The flush hands the callback a null reply. done stays 0, so whoever waits on the record is not
  // told of an answer that never came; removal is left to the waiting side.
  EXPECT_EQ(radius_timeout1(client), 0);
  std::lock_guard lock(radius_wait_mutex);
  EXPECT_EQ(w->done, 0);
  radius_wait_remove(w);
}

TEST(rate_limit_text, DigitsWithOneSuffixPerPart) {
  // A part is digits with at most one of k, m or g in either case, and a second part may follow
  // one slash.
  for (const char* good : {"1M/2M", "512k/1024K", "2G", "100/200", "7m/8g"})
    EXPECT_TRUE(is_valid_rate_limit_text(good)) << good;
  // Text outside that form is refused, which keeps quotes, spaces and $( out of whatever the rate
  // is later put into. 1MB/2M fails at the B, where a slash or the end must stand.
  for (const char* bad : {"", "M", "1M/", "/2M", "1MB/2M", "1M/2M/3M", "1M/2M 2M/4M", "1x",
                          "1M/2M'", "-1M", "1M/$(id)"})
    EXPECT_FALSE(is_valid_rate_limit_text(bad)) << bad;
}

TEST_F(gateway, DisconnectEndsTheNamedSession) {
  recording_runner runner;
  client_record& r = active_session();
  peer from_server(kServer1);
  const bytes request = server_request(kRadiusDisconnectRequest, 3, kSecret,
                                       attr(kAttrFramedIpAddress, u32(0x0ac8000a)));
  EXPECT_EQ(deliver(from_server, request), 0);
  const bytes stop = *acct1->receive();
  EXPECT_EQ(types_of(stop), with({kAttrAcctSessionId, kAttrAcctStatusType, kAttrAcctTerminateCause},
                                 kSessionBlock));
  EXPECT_EQ(as_u32(*value_of(stop, kAttrAcctTerminateCause)), kCauseAdminReset);
  EXPECT_EQ(*value_of(stop, kAttrAcctSessionId), text_bytes("2912262110420042"));
  const bytes answer = *from_server.receive();
  EXPECT_EQ(answer[0], kRadiusDisconnectAck);
  EXPECT_EQ(answer[1], 3);
  EXPECT_NE(r.active, 1);
  EXPECT_FALSE(runner.commands().empty()) << "the client's rules were removed";
}

TEST_F(gateway, DisconnectOfNoActiveSessionIsRefused) {
  recording_runner runner;
  peer from_server(kServer1);
  struct row {
    const char* name;
    bytes attrs;
  };
  const row rows[] = {{"unknown address", attr(kAttrFramedIpAddress, u32(0x0ac80063))},
                      {"inactive client", attr(kAttrFramedIpAddress, u32(0x0ac8000a))},
                      {"no address", attr(kAttrUserName, text_bytes("ann"))}};
  std::uint8_t id = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(
        deliver(from_server, server_request(kRadiusDisconnectRequest, id++, kSecret, r.attrs)), 0);
    EXPECT_EQ((*from_server.receive())[0], kRadiusDisconnectNak);
  }
  EXPECT_FALSE(acct1->receive(100)) << "no Stop";
  EXPECT_TRUE(runner.commands().empty());
  // A CoA-Request changes nothing and is answered with a CoA-NAK.
  active_session();
  // A session now exists at this address, so the refusal comes from the kind of request and not
  // from a missing client.
  EXPECT_EQ(deliver(from_server, server_request(kRadiusCoaRequest, id, kSecret,
                                                attr(kAttrFramedIpAddress, u32(0x0ac8000a)))),
            0);
  EXPECT_EQ((*from_server.receive())[0], kRadiusCoaNak);
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->active, 1);
}

}  // namespace
