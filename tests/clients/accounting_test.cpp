#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "accounting_fixture.h"
#include "clients/admission.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the counter listing ----

TEST(counter_listing, ReadsEveryCountingRuleLineByLine) {
  const std::string listing =
      "Chain POSTROUTING (policy ACCEPT 10 packets, 5000 bytes)\n"
      "    pkts      bytes target     prot opt in     out     source               destination\n"
      "      10     1500 MARK       all  --  *      *       0.0.0.0/0            10.200.0.10  "
      "MARK set 0xa\n"
      // a rule without a target has one column less: only this line is passed over
      "       3      300            all  --  *      *       0.0.0.0/0            10.200.0.77\n"
      "       1       60 MARK       all  --  *      *       0.0.0.0/0            10.200.0.0/18 "
      "MARK set 0xb\n"
      "       1       60 MARK       all  --  *      *       0.0.0.0/0            !10.200.0.12 "
      "MARK set 0xb\n"
      "       2       99 ACCEPT     all  --  *      *       0.0.0.0/0            10.200.0.13\n"
      "       1 99999999999999999999 MARK all -- * * 0.0.0.0/0 10.200.0.14 MARK set 0xe\n"
      "       7      700 MARK       all  --  *      *       0.0.0.0/0            10.200.0.11  "
      "MARK set 0xb\n"
      "      12 18446744073709551615 MARK all -- * * 0.0.0.0/0 10.200.0.15 MARK set 0xf\n"
      "       1       42 MARK       all  --  *      *       0.0.0.0/0            10.200.0.16";
  auto down = parse_counter_listing(listing, counter_column::destination);
  ASSERT_EQ(down.size(), 4u);
  EXPECT_EQ(down[0].address, "10.200.0.10");
  EXPECT_EQ(down[0].bytes, 1500u);
  EXPECT_EQ(down[1].address, "10.200.0.11");
  EXPECT_EQ(down[1].bytes, 700u);
  EXPECT_EQ(down[2].address, "10.200.0.15");
  EXPECT_EQ(down[2].bytes, 18446744073709551615ull);
  EXPECT_EQ(down[3].address, "10.200.0.16");  // a last line without its line feed

  // The same lines read for sources find no single source address.
  EXPECT_TRUE(parse_counter_listing(listing, counter_column::source).empty());
  EXPECT_TRUE(parse_counter_listing("", counter_column::source).empty());
}

// ---- the pass ----

using accounting = accounting_fixture;

TEST_F(accounting, UpdatesTotalsAndTimesOfRunningSessionsOnly) {
  client_record* a = start("10.200.0.10", 600, 0);
  start("10.200.0.11", 0, 0);
  client_record* b = client_table_find_ip("10.200.0.11");
  rr.down = counter_rows{{"10.200.0.10", 5000}, {"10.200.0.11", 10}, {"10.200.0.12", 999}};
  rr.up = counter_rows{{"10.200.0.10", 700}, {"10.200.0.11", 20}, {"10.200.0.12", 999}};
  second();
  second();
  rr.down = counter_rows{{"10.200.0.10", 8000}, {"10.200.0.11", 10}};
  rr.up = counter_rows{{"10.200.0.10", 900}, {"10.200.0.11", 20}};
  second();

  EXPECT_EQ(a->download_total, 8000u);
  EXPECT_EQ(a->download_delta, 3000u);
  EXPECT_EQ(a->upload_total, 900u);
  EXPECT_EQ(a->session_time, 2);  // the first pass only starts the session's clock
  EXPECT_EQ(a->time_left, 598);
  EXPECT_EQ(b->time_left, 0);  // no time limit: time left stays, session time grows
  EXPECT_EQ(b->session_time, 2);
  EXPECT_EQ(client_table_find_ip("10.200.0.12")->download_total, 0u);  // no session there
  EXPECT_EQ(active_count_get(), 2);
  EXPECT_EQ(rr.listing_reads(), 6);  // two listings a pass, whatever the number of sessions
}

TEST_F(accounting, EndsOnTimeQuotaAndIdleInThatOrder) {
  g_idle_timeout = 3;
  start("10.200.0.10", 2, 0);     // time runs out
  start("10.200.0.11", 0, 1000);  // quota runs out
  start("10.200.0.12", 1, 1000);  // both at once: one stop, cause 5
  start("10.200.0.13", 0, 0);     // only downloads: idle after 3 s
  start("10.200.0.14", 0, 0);     // keeps sending: never ends
  std::uint64_t sent = 0;
  for (int i = 0; i < 5; ++i) {
    sent += 100;
    rr.down = counter_rows{{"10.200.0.10", 0},
                           {"10.200.0.11", 600 + sent},
                           {"10.200.0.12", i == 0 ? 500 : 1000},
                           {"10.200.0.13", sent},
                           {"10.200.0.14", 0}};
    rr.up = counter_rows{{"10.200.0.10", 0},
                         {"10.200.0.11", 0},
                         {"10.200.0.12", 0},
                         {"10.200.0.13", 50},
                         {"10.200.0.14", sent}};
    second();
  }
  // The first pass only starts each session's clock. Pass 2: time and quota of .12 together;
  // pass 3: time of .10; pass 4: quota of .11 and idle of .13, in listing order.
  auto s = stops();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].address, "10.200.0.12");
  EXPECT_EQ(s[0].cause, kStopSessionTimeout);
  EXPECT_EQ(s[1].address, "10.200.0.10");
  EXPECT_EQ(s[1].cause, kStopSessionTimeout);
  EXPECT_EQ(s[2].address, "10.200.0.11");
  EXPECT_EQ(s[2].cause, kStopSessionTimeout);
  EXPECT_EQ(s[2].download_total, 1000u);
  EXPECT_EQ(s[3].address, "10.200.0.13");
  EXPECT_EQ(s[3].cause, kStopIdleTimeout);
  for (const char* a : {"10.200.0.10", "10.200.0.11", "10.200.0.12", "10.200.0.13"})
    EXPECT_EQ(client_table_find_ip(a)->active, 0) << a;
  EXPECT_EQ(client_table_find_ip("10.200.0.14")->active, 1);
  EXPECT_EQ(active_count_get(), 1);
  // The ended sessions' rules went.
  auto lines = rule_lines(rr);
  bool removed = false;
  for (const auto& l : lines)
    if (l.find("-D PREROUTING -s 10.200.0.13 -j MARK") != std::string::npos ||
        l.find("class del dev br-lan parent 1:0 classid 1:0xd") != std::string::npos)
      removed = true;
  EXPECT_TRUE(removed);
}

TEST_F(accounting, SettingTheSystemClockDoesNotAgeSessions) {
  client_record* a = start("10.200.0.10", 100, 0);
  rr.down = rr.up = counter_rows{{"10.200.0.10", 1}};
  second();
  // The system clock jumps a day forward between passes; the session's clock does not.
  a->last_tick -= 86400;
  second();
  EXPECT_EQ(a->time_left, 99);
  EXPECT_EQ(a->active, 1);
  // A session first seen after such a jump ages by at most the time since the previous pass.
  client_record* b = start("10.200.0.11", 100, 0);
  b->last_tick -= 86400;
  rr.down = rr.up = counter_rows{{"10.200.0.10", 1}, {"10.200.0.11", 1}};
  second();
  EXPECT_EQ(b->time_left, 99);
  EXPECT_TRUE(stops().empty());
}

TEST_F(accounting, SlowsDownADataLimitedSessionNearItsQuota) {
  // 8192kbit/2048kbit with a quota: rate numbers 1048576 and 262144; slowed when 2 x 1310720
  // bytes or less are left.
  client_record* fast = start("10.200.0.10", 0, 10'000'000);
  client_record* slow = start("10.200.0.11", 0, 10'000'000, "2048kbit", "2048kbit");
  client_record* free_ = start("10.200.0.12", 0, 0);
  ASSERT_EQ(fast->download_rate, 1048576);
  rr.down = counter_rows{
      {"10.200.0.10", 7'000'000}, {"10.200.0.11", 9'999'000}, {"10.200.0.12", 9'999'999'999}};
  rr.up = counter_rows{{"10.200.0.10", 1}, {"10.200.0.11", 1}, {"10.200.0.12", 1}};
  second();
  EXPECT_EQ(fast->download_text, "8192kbit");  // 3 MB left: not yet
  rr.down = counter_rows{
      {"10.200.0.10", 7'400'000}, {"10.200.0.11", 9'999'000}, {"10.200.0.12", 9'999'999'999}};
  rr.clear();
  second();
  EXPECT_EQ(fast->download_text, kSlowRateText);
  EXPECT_EQ(fast->upload_text, kSlowRateText);
  EXPECT_EQ(fast->download_rate, kSlowRate);
  EXPECT_EQ(slow->download_text, "2048kbit");   // 262144: never slowed by the pass
  EXPECT_EQ(free_->download_text, "8192kbit");  // no data limit: never slowed
  // The shaping of every running session was put back, this one at 512 kbit; the counting
  // rules stayed.
  auto lines = rule_lines(rr);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("tc filter del dev br-lan parent 1:0 protocol ip prio 1"));
  EXPECT_TRUE(
      has("tc class replace dev br-lan parent 1:0 classid 1:0xa htb rate 512kbit ceil "
          "512kbit"));
  EXPECT_TRUE(
      has("tc class replace dev br-lan parent 1:0 classid 1:0xb htb rate 2048kbit ceil "
          "2048kbit"));
  EXPECT_TRUE(
      has("tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
          "10.200.0.12 police rate 2048kbit burst 384kbit drop flowid ffff:0x4274"));
  for (const auto& l : lines) {
    if (l.starts_with("iptables -v")) continue;  // the counter listings
    EXPECT_EQ(l.find("iptables"), std::string::npos) << l;
  }
}

TEST_F(accounting, SendsInterimsWhenDueAndRetriesWhatCouldNotBeSent) {
  client_record* a = start("10.200.0.10", 0, 0);
  client_record* b = start("10.200.0.11", 0, 0);
  a->interim_interval = 60;
  a->last_interim = g_now_s - 60;
  b->interim_interval = 60;
  b->last_interim = g_now_s - 10;
  rr.down = counter_rows{{"10.200.0.10", 4242}, {"10.200.0.11", 1}};
  rr.up = counter_rows{{"10.200.0.10", 77}, {"10.200.0.11", 1}};
  second(0);
  EXPECT_TRUE(sent_reports().empty());  // interims switched off for this pass
  second();
  ASSERT_EQ(sent_reports().size(), 1u);
  EXPECT_EQ(sent_reports()[0].address, "10.200.0.10");
  EXPECT_EQ(sent_reports()[0].download_total, 4242u);
  EXPECT_EQ(a->last_interim, g_now_s.load());
  second();
  EXPECT_EQ(sent_reports().size(), 1u);

  // An interim that cannot be started keeps its due time and abandons the rest of the pass.
  b->last_interim = g_now_s - 60;
  reports_fail() = true;
  active_count_set(99);
  second();
  EXPECT_EQ(b->last_interim, g_now_s - 60);
  EXPECT_EQ(active_count_get(), 99);
  reports_fail() = false;
  second();
  EXPECT_EQ(sent_reports().back().address, "10.200.0.11");
  EXPECT_EQ(active_count_get(), 2);
}

TEST_F(accounting, AStopThatCannotBeStartedLeavesTheSessionForTheNextPass) {
  start("10.200.0.10", 1, 0);
  rr.down = rr.up = counter_rows{{"10.200.0.10", 0}};
  second();
  reports_fail() = true;
  second();
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->active, 1);
  reports_fail() = false;
  second();
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->active, 0);
}

TEST_F(accounting, AListingThatFailsLeavesTotalsAndCountAlone) {
  client_record* a = start("10.200.0.10", 0, 0);
  rr.down = rr.up = counter_rows{{"10.200.0.10", 500}};
  second();
  ASSERT_EQ(active_count_get(), 1);
  for (auto* failing : {&rr.down, &rr.up}) {
    rr.down = rr.up = counter_rows{{"10.200.0.10", 900}};
    *failing = std::nullopt;
    active_count_set(7);
    second();
    EXPECT_EQ(a->download_total, 500u);
    EXPECT_EQ(a->upload_total, 500u);
    EXPECT_EQ(active_count_get(), 7);
    rr.down = rr.up = counter_rows{{"10.200.0.10", 500}};
  }
  EXPECT_TRUE(logs.contains("counter listing cannot be read"));
}

TEST_F(accounting, WritesTheBackupEveryTenthPass) {
  start("10.200.0.10", 300, 5000);
  start("10.200.0.11", 0, 0);
  client_record* odd = start("10.200.0.12", 0, 0);
  odd->user = "eve|10.200.0.13|x";  // a user name that would forge another line
  rr.down = counter_rows{{"10.200.0.10", 1000}, {"10.200.0.11", 2}, {"10.200.0.12", 0}};
  rr.up = counter_rows{{"10.200.0.10", 500}, {"10.200.0.11", 3}, {"10.200.0.12", 1}};
  for (int i = 1; i <= 10; ++i) second();
  EXPECT_EQ(read_all(backup_path), "");  // not written before the eleventh pass
  second();
  const std::string file = read_all(backup_path);
  const std::string lines[] = {
      "user10|10.200.0.10|AA-BB-CC-00-00-10|512kbit|512kbit|290|3500|Linux",
      "user11|10.200.0.11|AA-BB-CC-00-00-11|8192kbit|2048kbit|0|18446744073709551611|Linux"};
  std::size_t at = 0;
  for (const std::string& expected : lines) {
    SCOPED_TRACE(expected);
    const std::size_t eol = file.find('\n', at);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = file.substr(at, eol - at);
    at = eol + 1;
    // The eight fields as ever, then the session's own word after a blank.
    ASSERT_EQ(line.substr(0, expected.size() + 2), expected + " @");
    auto entry = parse_backup_line(line);
    ASSERT_TRUE(entry && entry->session);
    const client_record* r = client_table_find_ip(entry->address);
    EXPECT_EQ(entry->extra_text, "Linux");
    EXPECT_EQ(entry->session->acct_session_id, r->acct_session_id);
    EXPECT_EQ(entry->session->session_time, r->session_time);
    EXPECT_EQ(entry->session->download_total, r->download_total);
    EXPECT_EQ(entry->session->upload_total, r->upload_total);
  }
  EXPECT_EQ(at, file.size());
  struct stat st{};
  ASSERT_EQ(stat(backup_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it lists users, addresses and MACs
  EXPECT_TRUE(logs.contains("not backed up"));
  // With no running session the file is rewritten empty on the next tenth pass.
  for (const char* a : {"10.200.0.10", "10.200.0.11", "10.200.0.12"})
    client_session_end(client_table_find_ip(a));
  for (int i = 0; i < 10; ++i) second();
  EXPECT_EQ(read_all(backup_path), "");
  EXPECT_EQ(pass->backup_counter(), 1);
}

TEST_F(accounting, AnUnwritableBackupIsTriedAgainOnTheNextPass) {
  start("10.200.0.10", 0, 0);
  rr.down = rr.up = counter_rows{{"10.200.0.10", 1}};
  accounting_pass blocked(accounting_pass::settings{"/nonexistent-dir/backup_users.txt",
                                                    [] { return fake_clock_s(); }});
  for (int i = 0; i < 12; ++i) blocked.run(1);
  EXPECT_GE(blocked.backup_counter(), kBackupEveryPasses);
  EXPECT_TRUE(logs.contains("cannot"));
}

}  // namespace
