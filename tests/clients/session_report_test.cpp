// The Stop of a session that ends between two accounting passes carries the octets its counting
// rules hold at the end, not the last pass's.
#include "clients/session_report.h"

#include <gtest/gtest.h>

#include "accounting_fixture.h"
#include "clients/firewall.h"

namespace {

struct stop_counters : accounting_fixture {
  // A session that the last pass saw at 975 octets down and 300 up, whose rules now hold more.
  client_record* counted_session() {
    client_record* r = start("10.200.0.10", 3600, 0);
    rr.down = counter_rows{{"10.200.0.10", 975}};
    rr.up = counter_rows{{"10.200.0.10", 300}};
    second();
    rr.down = counter_rows{{"10.200.0.10", 5'009'980}, {"10.200.0.10", 5'009'000}};
    rr.up = counter_rows{{"10.200.0.10", 81'234}};
    return r;
  }
};

TEST_F(stop_counters, EndingNowReadsTheCountersEndsTheSessionAndSendsTheStop) {
  client_record* r = counted_session();
  const std::string id = r->acct_session_id;
  const auto ended = end_session_with_counters_now(r, id, kStopUserRequest);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->stop_sent);
  EXPECT_EQ(ended->session.download_total, 5'009'980u);
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].cause, kStopUserRequest);
  EXPECT_EQ(stops()[0].download_total, 5'009'980u);  // the larger of the two copies
  EXPECT_EQ(stops()[0].upload_total, 81'234u);
  EXPECT_EQ(r->active, 0);

  // The session is gone: a second road that would end it ends nothing and sends nothing.
  EXPECT_FALSE(end_session_with_counters_now(r, id, kStopAdminReset));
  EXPECT_EQ(stops().size(), 1u);
}

TEST_F(stop_counters, AStopWithoutEndingCarriesTheCountersNow) {
  client_record snapshot = *counted_session();
  EXPECT_TRUE(report_stop_with_counters_now(snapshot, kStopHostRequest));
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].cause, kStopHostRequest);
  EXPECT_EQ(stops()[0].download_total, 5'009'980u);
  EXPECT_EQ(stops()[0].upload_total, 81'234u);
}

TEST_F(stop_counters, UnreadableCountersLeaveTheLastPassesOctets) {
  client_record snapshot = *counted_session();
  rr.down.reset();
  EXPECT_TRUE(report_stop_with_counters_now(snapshot, kStopHostRequest));
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].download_total, 975u);
  EXPECT_TRUE(logs.has("counters cannot be read"));
}

TEST_F(stop_counters, StoppingTheHotspotSendsEachStopWithItsCountersNow) {
  counted_session();
  hs_stop();
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].cause, kStopAdminReset);
  EXPECT_EQ(stops()[0].download_total, 5'009'980u);
}

}  // namespace
