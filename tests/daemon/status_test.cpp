#include "core/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "clients/client_table.h"
#include "core/config.h"
#include "core/globals.h"
#include "daemon/status_refresh.h"
#include "recording_runner.h"

namespace {

TEST(status, UptimeTexts) {
  EXPECT_EQ(format_uptime(90061), "1d 01h 01m 01s\n");
  EXPECT_EQ(format_uptime(3599), "00h 59m 59s\n");
  EXPECT_EQ(format_uptime(86400), "1d 00h 00m 00s\n");

  char path[] = "/tmp/uptime_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  long seconds = -1;
  std::ofstream(path) << "3599.42 1234.00\n";
  EXPECT_EQ(read_uptime(seconds, path), "00h 59m 59s\n");
  EXPECT_EQ(seconds, 3599);
  // An unreadable file keeps the last text and leaves the seconds alone.
  std::ofstream(path) << "garbage\n";
  seconds = -1;
  EXPECT_EQ(read_uptime(seconds, path), "00h 59m 59s\n");
  EXPECT_EQ(seconds, -1);
  unlink(path);
}

TEST(status, PlaceholdersBeforeTheFirstRefresh) {
  status_cache s = status_get();
  EXPECT_EQ(s.public_ip, "Please wait...");
  EXPECT_EQ(s.uptime, "Please wait...");
  EXPECT_EQ(s.wifi_ssid, "Please wait...");
  EXPECT_EQ(s.lan_dns, "Please wait...");
  EXPECT_EQ(s.cfg_dns_filter_ip, config_defaults().dns_web_filter_ip);
}

struct snapshot : ::testing::Test {
  hs_config cfg = config_defaults();
  void SetUp() override { g_config = &cfg; }
};

TEST_F(snapshot, RefreshReadsThePlatformAndTheSettings) {
  recording_runner rr;
  rr.answer("wget -q -T 3 -O - ", std::string("203.0.113.77\n"));
  rr.answer("dhcp.lan.dhcp_option", std::string("6,10.200.0.1,192.0.2.53\n"));
  rr.answer("default_radio0.disabled", std::string("0\n"));
  rr.answer("guest0.disabled", std::string(""));
  rr.answer("default_radio0.ssid", std::string("Varnholt\n"));
  rr.answer("guest0.ssid", std::string("Guests of a long name\n"));
  rr.answer("guest0.key", std::string(""));
  cfg.max_inactive_time = "300s";
  cfg.autostart = 1;
  cfg.dns_web_filter_ip = "192.0.2.99";
  refresh_status_snapshot();
  status_cache s = status_get();
  EXPECT_EQ(s.public_ip, "203.0.113.77");
  EXPECT_EQ(s.lan_dns, "6,10.200.0.1,192.0.2.53");
  EXPECT_EQ(s.wifi_disabled, "0");
  EXPECT_EQ(s.guest_disabled, "Unavailable");
  EXPECT_EQ(s.wifi_ssid, "Varnholt");
  EXPECT_EQ(s.guest_ssid, "Guests of a long name");
  EXPECT_EQ(s.guest_key, "!empty!!");
  EXPECT_EQ(s.cfg_autostart, 1);
  EXPECT_EQ(s.cfg_dns_filter_ip, "192.0.2.99");
  EXPECT_EQ(g_idle_timeout.load(), 300);

  cfg.max_inactive_time = "never";
  refresh_status_settings();
  EXPECT_EQ(g_idle_timeout.load(), 0);
}

TEST_F(snapshot, NothingObtainedReadsUnavailable) {
  recording_runner rr;
  rr.answer("wget", std::nullopt);
  rr.answer("uci", std::nullopt);
  refresh_status_snapshot();
  status_cache s = status_get();
  EXPECT_EQ(s.public_ip, "Unavailable");
  for (const auto* v :
       {&s.wifi_disabled, &s.guest_disabled, &s.wifi_ssid, &s.guest_ssid, &s.guest_key})
    EXPECT_EQ(*v, "Unavailable");
  // A long answer is cut to the entry's size.
  recording_runner long_answer;
  long_answer.answer("wget", std::string("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff\n"));
  refresh_status_snapshot();
  EXPECT_EQ(status_get().public_ip, "2001:db8:aaaa:b");
}

TEST(status, CountsFollowTheActiveSessions) {
  active_count_set(7);
  refresh_uptime_and_count();
  EXPECT_EQ(status_get().users_count, 7);
  active_count_set(0);
}

}  // namespace
