// The status exchange, the radio list texts, the intervals and statistics messages and the
// report periods: their bytes and what receivers make of them.
#include "cluster/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/controller.h"
#include "cluster/frame.h"
#include "cluster/messages.h"

namespace {

using namespace std::string_literals;

// Tag and value of each tagged field, in frame order.
std::vector<std::pair<int, std::string>> fields_of(const std::string& frame) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = frame.find('\t');
  while (at != std::string::npos && at + 7 <= frame.size()) {
    int tag = std::stoi(frame.substr(at + 1, 3));
    std::size_t length = std::stoul(frame.substr(at + 4, 3));
    out.emplace_back(tag, frame.substr(at + 7, length));
    at = frame.find('\t', at + 7 + length);
  }
  return out;
}

radio_record two_band_radio() {
  radio_record radio;
  for (int c = 0; c < 11; ++c) {
    radio.channels[0][c] = std::to_string(c + 1) + (c + 1 == 6 ? "*" : "");
    radio.max_power[0][c] = 20;
  }
  const char* five[] = {"36", "40", "44*", "48"};
  for (int c = 0; c < 4; ++c) {
    radio.channels[1][c] = five[c];
    radio.max_power[1][c] = 23;
  }
  radio.tx_power[0] = 20;
  radio.tx_power[1] = 23;
  return radio;
}

own_status sample_own() {
  own_status own;
  own.points = 1234.5;
  own.mac = "AA-BB-CC-DD-EE-01";
  own.model = "TP-Link EAP225 v3";
  own.wan_ip = "192.168.50.12";
  own.public_ip = "203.0.113.50";
  own.dns_text = "10.200.0.1";
  own.radio = two_band_radio();
  own.radio.ssid = "Hotspot";
  own.radio.guest_ssid = "Guest";
  own.autostart = 1;
  own.hotspot_running = 1;
  own.idle_timeout = 900;
  own.active_sessions = 3;
  own.uptime_s = 4242;
  own.social[0] = 1;  // FACEBOOK
  own.custom_whitelist = "example.org\nexample.net\n";
  return own;
}

TEST(status_exchange, RequestAndOwnReply) {
  const std::string request = build_status_request();
  EXPECT_EQ(request.size(), 7u + 34 * 4 + 3);
  EXPECT_EQ(request.substr(0, 7), "\x01" "1\x05" "004\x02");
  EXPECT_EQ(request.substr(request.size() - 3), "\t\x03\x04");

  std::optional<std::string> side;
  const std::string reply = build_own_status_reply(request, sample_own(), &side);
  EXPECT_EQ(reply.substr(0, 7), "\x01" "3\x05" "004\x02");
  auto f = fields_of(reply);
  ASSERT_EQ(f.size(), 35u);  // 32 values and 099 for 037, 048 and the closing TAB
  int unknown = 0;
  for (auto& [tag, value] : f) {
    if (tag != kTagUnknown) continue;
    ++unknown;
    EXPECT_EQ(value, kUnknownValue);
  }
  EXPECT_EQ(unknown, 3);
  EXPECT_EQ(f[0], std::make_pair(11, "1234.500000"s));
  EXPECT_EQ(f[3], std::make_pair(14, "192.168.50.12"s));
  EXPECT_EQ(f.back().first, kTagUnknown);  // the closing TAB comes last
  ASSERT_TRUE(side);
  EXPECT_EQ(fields_of(*side), (std::vector<std::pair<int, std::string>>{
                                  {48, "example.org\nexample.net\n"}, {14, "192.168.50.12"}}));

  // A slot that already holds a side message keeps it.
  std::optional<std::string> held = "kept"s;
  build_own_status_reply(request, sample_own(), &held);
  EXPECT_EQ(held, "kept");

  std::string bad = request;
  bad[6] = 'x';
  EXPECT_EQ(build_own_status_reply(bad, sample_own(), &side), "\x01" "3\x05" "000\x04\x03\x04");
}

TEST(status_exchange, RadioListTexts) {
  radio_record radio = two_band_radio();
  EXPECT_EQ(encode_channel_list(radio), "<2>1,2,3,4,5,6*,7,8,9,10,11,<5>36,40,44*,48,");
  EXPECT_EQ(encode_txpower_list(radio),
            "<2>20,20,20,20,20,20,20,20,20,20,20,<5>23,23,23,23,<TX2>20<TX5>23<TX0>0");
  radio_record none;
  EXPECT_FALSE(encode_channel_list(none));
  EXPECT_EQ(encode_txpower_list(none), "<TX0>0<TX0>0<TX0>0");
  // A gateway without radios leaves 022 out of its reply.
  own_status own = sample_own();
  own.radio = none;
  auto f = fields_of(build_own_status_reply(build_status_request(), own, nullptr));
  for (auto& [tag, value] : f) EXPECT_NE(tag, 22);

  // Three channel groups fill radios 0, 1 and 2.
  radio_record decoded;
  decode_channel_list("<2>1,6*,<5>36,<5>149,153,", decoded);
  EXPECT_EQ(decoded.channels[0][1], "6*");
  EXPECT_EQ(decoded.channels[1][0], "36");
  EXPECT_EQ(decoded.channels[2][1], "153");
  EXPECT_EQ(decoded.wifi_disabled, 1);

  // The 5 GHz powers go to radio 0 once the list is normalised.
  EXPECT_EQ(normalize_txpower_list("<2>20,<5>23,<TX2>20<TX5>23<TX0>0"),
            "<5>23,<2>20,<TX5>23<TX2>20<TX0>0<0>");
  decode_txpower_list("<2>20,19,<5>23,<TX2>20<TX5>23<TX0>0", decoded);
  EXPECT_EQ(decoded.max_power[0][0], 23);
  EXPECT_EQ(decoded.max_power[1][1], 19);
  EXPECT_EQ(decoded.tx_power[0], 23);
  EXPECT_EQ(decoded.tx_power[1], 20);
}

TEST(status_exchange, ParserStoresIntoTheNamedRecord) {
  peer_table peers;
  peer_record& old_home = peers.add("192.168.50.13");
  old_home.mac = "AA-BB-CC-DD-EE-01";
  old_home.points = 99;
  peer_record& peer = peers.add("192.168.50.12");

  const std::string reply = build_own_status_reply(build_status_request(), sample_own(), nullptr);
  parse_status_msg(reply, peers, 1000);
  EXPECT_DOUBLE_EQ(peer.points, 1234.5);
  EXPECT_EQ(peer.model, "TP-Link EAP225 v3");
  EXPECT_EQ(peer.radio.channels[0][5], "6*");
  EXPECT_EQ(peer.radio.tx_power[0], 23);  // the 5 GHz powers come first once normalised
  EXPECT_EQ(peer.social[0], 1);
  EXPECT_EQ(peer.version, kDaemonVersion);
  EXPECT_EQ(peer.last_seen, 1000);
  // The gateway's MAC moved to the new address: the old record is cleared.
  EXPECT_EQ(old_home.mac, "");
  EXPECT_DOUBLE_EQ(old_home.points, 0.0);

  // A whitelist side message changes only the custom whitelist.
  std::string side = frame_builder(kClassData, kTypeStatus)
                         .field(48, "example.com\n")
                         .field(14, "192.168.50.12")
                         .finish();
  parse_status_msg(side, peers, 2000);
  EXPECT_EQ(peer.custom_whitelist, "example.com\n");
  EXPECT_EQ(peer.last_seen, 1000);
  EXPECT_DOUBLE_EQ(peer.points, 1234.5);

  // About a gateway without a record, or cut short: nothing changes.
  parse_status_msg(frame_builder(kClassData, 4).field(11, "5.0").field(14, "192.168.50.99").finish(),
                   peers, 3000);
  parse_status_msg(reply.substr(0, reply.size() - 1), peers, 3000);
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(peer.last_seen, 1000);

  // Only the answer of the asked gateway is its answer.
  EXPECT_TRUE(is_status_answer_from(reply, "192.168.50.12"));
  EXPECT_FALSE(is_status_answer_from(reply, "192.168.50.1"));
  EXPECT_FALSE(is_status_answer_from(side, "192.168.50.12"));
  EXPECT_FALSE(is_status_answer_from(build_status_request(), "192.168.50.12"));
}

TEST(link_messages, IntervalsStatisticsAndPeriods) {
  const std::string intervals = build_intervals_msg(true, 60, 300);
  EXPECT_EQ(intervals, "\x01" "3\x05" "005\x02\t006\t060\t300\x03\x04");
  int info = 1, report = 2;
  EXPECT_EQ(parse_intervals_msg(intervals, info, report), 1);
  EXPECT_EQ(info, 60);
  EXPECT_EQ(report, 300);
  info = report = 7;
  EXPECT_EQ(parse_intervals_msg(build_intervals_msg(false, 5, 10), info, report), 0);
  EXPECT_EQ(info, 5);
  // Cut short (19 bytes) or with numbers that are not digits: mode 007, nothing changes.
  info = report = 7;
  EXPECT_EQ(parse_intervals_msg(intervals.substr(0, 17) + "\x03\x04", info, report), 0);
  std::string garbled = intervals;
  garbled[13] = 'x';
  EXPECT_EQ(parse_intervals_msg(garbled, info, report), 0);
  EXPECT_EQ(info, 7);
  EXPECT_EQ(report, 7);

  stats_figures figures;
  figures.own_mac = "AA-BB-CC-DD-EE-01";
  figures.load1 = 0.5f / 2;
  figures.settings_received = 1;
  auto f = fields_of(build_stats_msg(figures, 1000, 20));
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[1], std::make_pair(72, "1000"s));
  EXPECT_EQ(f[7], std::make_pair(78, "0.25"s));
  EXPECT_EQ(f[10], std::make_pair(86, "1"s));

  set_traffic_totals(5, 6);
  std::uint64_t down = 0, up = 0;
  take_traffic_totals(down, up);
  EXPECT_EQ(down, 5u);
  EXPECT_EQ(up, 6u);
  take_traffic_totals(down, up);
  EXPECT_EQ(down + up, 0u);

  struct {
    int settings, info, report;
    bool master, changed;
    int stats_s, report_s;
  } cases[] = {
      {1, 10, 20, false, false, 15, 30}, {1, 0, 0, false, false, 60, 3600},
      {0, 10, 20, false, false, 60, 3600}, {1, 120, 600, false, false, 120, 600},
      {1, 10, 20, true, true, 15, 5},    {0, 10, 20, true, true, 60, 5},
      {1, -3, -1, true, false, 60, 3600},
  };
  for (const auto& c : cases) {
    report_periods p = compute_periods(c.settings, c.info, c.report, c.master, c.changed);
    EXPECT_EQ(p.stats_s, c.stats_s) << c.settings << " " << c.info;
    EXPECT_EQ(p.report_s, c.report_s) << c.settings << " " << c.report;
  }
  EXPECT_EQ(elapsed_since(100, 90), 0);
  EXPECT_EQ(elapsed_since(90, 100), 10);
}

TEST(link_messages, SessionEvents) {
  session_fields s{"alice", "10.200.0.10", "AA-BB-CC-00-00-01", "2mbit", "1mbit", 3600,
                   1000000, "phone"};
  auto login = build_login_msg(s);
  EXPECT_EQ(login.substr(0, 7), "\x01" "2\x05" "050\x02");
  auto f = fields_of(login);
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0], std::make_pair(53, "alice"s));
  EXPECT_EQ(f[7], std::make_pair(60, "3600"s));
  EXPECT_EQ(f[8], std::make_pair(61, "1000000"s));
  EXPECT_EQ(f[10], std::make_pair(63, "0"s));
  auto handover = fields_of(build_handover_msg(s, "192.168.50.13", 1));
  ASSERT_EQ(handover.size(), 13u);
  EXPECT_EQ(handover[11], std::make_pair(65, "192.168.50.13"s));
  EXPECT_EQ(fields_of(build_device_seen_msg("AA-BB-CC-00-00-01", 0, "192.168.50.1")),
            (std::vector<std::pair<int, std::string>>{
                {55, "AA-BB-CC-00-00-01"}, {64, "0"}, {65, "192.168.50.1"}}));
}

}  // namespace
