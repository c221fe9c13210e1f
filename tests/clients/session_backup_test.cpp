#include "clients/session_backup.h"

#include <fstream>

#include "accounting_fixture.h"
#include "client_rules_listing.h"

namespace {

TEST(session_backup_line, RoundTrips) {
  backup_entry e{"alice", "10.200.0.10",           "AA-BB-CC-DD-EE-FF", "512kbit",   "256kbit",
                 -3,      18446744073709551615ull, "Windows",           std::nullopt};
  auto line = format_backup_line(e);
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|-3|18446744073709551615|Windows\n");
  auto back = parse_backup_line(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, "alice");
  EXPECT_EQ(back->time_left, -3);
  EXPECT_EQ(back->bytes_left, 18446744073709551615ull);
  EXPECT_EQ(back->extra_text, "Windows");
  // The extra text is one word.
  auto cut = parse_backup_line("bob|10.200.0.11|AA-BB-CC-DD-EE-01|1mbit|1mbit|0|0|Windows Phone");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->extra_text, "Windows");
}

TEST(session_backup_line, RefusesWhatCannotBeReadBack) {
  backup_entry good{"alice", "10.200.0.10", "AA-BB-CC-DD-EE-FF", "512kbit", "256kbit", 0,
                    0,       "N/A",         std::nullopt};
  struct {
    const char* what;
    void (*spoil)(backup_entry&);
  } cases[] = {
      {"bar in user", [](backup_entry& e) { e.user = "a|b"; }},
      {"line feed in user", [](backup_entry& e) { e.user = "a\nb|10.200.0.12|x|1k|1k|0|0|y"; }},
      {"CR in extra", [](backup_entry& e) { e.extra_text = "x\r"; }},
      {"control in mac", [](backup_entry& e) { e.mac = std::string("AA\x01"); }},
      {"empty user", [](backup_entry& e) { e.user.clear(); }},
      {"empty extra", [](backup_entry& e) { e.extra_text.clear(); }},
      {"long user", [](backup_entry& e) { e.user.assign(64, 'u'); }},
      {"long rate", [](backup_entry& e) { e.download_text.assign(32, '1'); }},
  };
  for (const auto& c : cases) {
    backup_entry e = good;
    c.spoil(e);
    EXPECT_FALSE(format_backup_line(e)) << c.what;
  }
  EXPECT_TRUE(format_backup_line(good));
}

TEST(session_backup_line, SkipsGarbledLines) {
  const char* bad[] = {
      "",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0",   // seven fields
      "|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0|N/A",    // empty user
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0|",  // empty extra
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0|a|b",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|x|0|N/A",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|-1|N/A",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|9999999999|0|N/A",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|18446744073709551616|N/A",
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF-AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0|N/A",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_backup_line(line)) << line;
  std::string long_line =
      "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|0|0|" + std::string(200, 'x');
  EXPECT_FALSE(parse_backup_line(long_line));
}

TEST(session_backup_line, SessionWordRoundTripsAndOlderLinesStillRead) {
  // Session ids of the first nine days of a month start with a blank ("%e").
  backup_entry e{
      "alice",   "10.200.0.10",   "AA-BB-CC-DD-EE-FF",
      "512kbit", "256kbit",       50,
      7,         "Windows Phone", backup_session{" 3122601234542", 170, 1767052800, 600, 300}};
  auto line = format_backup_line(e);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "alice|10.200.0.10|AA-BB-CC-DD-EE-FF|512kbit|256kbit|50|7|Windows Phone "
            "@_3122601234542:170:1767052800:600:300\n");
  auto back = parse_backup_line(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back && back->session);
  EXPECT_EQ(back->extra_text, "Windows");
  EXPECT_EQ(back->session->acct_session_id, " 3122601234542");
  EXPECT_EQ(back->session->session_time, 170);
  EXPECT_EQ(back->session->written_at, 1767052800);
  EXPECT_EQ(back->session->download_total, 600u);
  EXPECT_EQ(back->session->upload_total, 300u);

  // An older line, and a last word that only looks like a session word, have none.
  for (const char* older : {"bob|10.200.0.11|AA-BB-CC-DD-EE-01|1mbit|1mbit|0|0|Linux",
                            "bob|10.200.0.11|AA-BB-CC-DD-EE-01|1mbit|1mbit|0|0|Linux @1:2:3",
                            "bob|10.200.0.11|AA-BB-CC-DD-EE-01|1mbit|1mbit|0|0|Linux @a:1:2:3:4"}) {
    auto old = parse_backup_line(older);
    ASSERT_TRUE(old) << older;
    EXPECT_FALSE(old->session) << older;
    EXPECT_EQ(old->extra_text, "Linux");
  }
}

using session_restore = accounting_fixture;

// The listing of a firewall that kept every rule of 10.200.0.10 through the restart.
std::string whole_rules_of_10_200_0_10() {
  return client_rules_listing({{"10.200.0.10", "0x4272", "0xa"}});
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(session_restore, RestoresEveryWholeLineWithAClientRecord) {
  write(backup_path,
        "alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|120|1000|Linux\n"
        "garbage line\n"
        "bob|10.200.0.11|AA-BB-CC-DD-EE-02|8192kbit|2048kbit|0|0|Windows Phone\n"
        "carol|10.99.0.1|AA-BB-CC-DD-EE-03|1mbit|1mbit|0|0|N/A\n"
        "mallory|10.200.0.12|AA-BB-CC-DD-EE-04|1mbit|1mbit|0|0|N/A");  // cut short
  rr.down = rr.up = counter_rows{{"10.200.0.10", 0}, {"10.200.0.11", 0}};
  EXPECT_EQ(restore_users_backup(backup_path), 2);

  client_record* a = client_table_find_ip("10.200.0.10");
  EXPECT_EQ(a->active, 1);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->session_address, "10.200.0.10");
  EXPECT_EQ(a->mac, "AA-BB-CC-DD-EE-01");
  EXPECT_EQ(a->time_left, 120);
  EXPECT_EQ(a->quota, 1000u);
  EXPECT_EQ(a->no_data_limit, 0);
  EXPECT_EQ(a->download_text, kSlowRateText);  // a small remainder gives 512 kbit at once
  EXPECT_EQ(a->interim_interval, 0);
  EXPECT_FALSE(a->acct_session_id.empty());
  client_record* b = client_table_find_ip("10.200.0.11");
  EXPECT_EQ(b->no_data_limit, 1);
  EXPECT_EQ(b->no_time_limit, 1);
  EXPECT_EQ(b->extra_text, "Windows");
  EXPECT_EQ(client_table_find_ip("10.200.0.12")->active, 0);
  EXPECT_TRUE(logs.has("garbage line"));
  EXPECT_TRUE(logs.has("no client record for 10.99.0.1"));
  EXPECT_TRUE(logs.has("no line feed"));
  EXPECT_TRUE(sent_reports().empty());  // no Accounting-Start for a restored session
  EXPECT_EQ(restore_users_backup(backup_path + ".missing"), 0);
}

TEST_F(session_restore, BytesCountedBeforeTheRestartAreNotChargedAgain) {
  // The counting rules survived the restart with 600 + 300 bytes; 1000 bytes were left.
  write(backup_path, "alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|0|1000|Linux\n");
  rr.down = counter_rows{{"10.200.0.10", 600}};
  rr.up = counter_rows{{"10.200.0.10", 300}};
  rr.answer("iptables-save", whole_rules_of_10_200_0_10());
  ASSERT_EQ(restore_users_backup(backup_path), 1);
  rr.clear();
  second();
  client_record* a = client_table_find_ip("10.200.0.10");
  EXPECT_EQ(a->download_total, 600u);  // the session's totals come back from the counters
  EXPECT_EQ(a->active, 1);
  rr.down = counter_rows{{"10.200.0.10", 1500}};  // 900 more: 100 left
  second();
  EXPECT_EQ(a->active, 1);
  rr.down = counter_rows{{"10.200.0.10", 1600}};
  second();
  EXPECT_EQ(a->active, 0);
  EXPECT_EQ(stops().size(), 1u);
  // The rules were in place: nothing was added again.
  for (const auto& l : rule_lines(rr)) EXPECT_EQ(l.find(" -I "), std::string::npos) << l;
}

TEST_F(session_restore, SessionsWhoseRulesAreGoneAreAdmittedAgain) {
  // A rebuilt firewall: the accept rules went, the counting rules of the mangle table stayed.
  write(backup_path, "alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|0|10000000|Linux\n");
  rr.down = counter_rows{{"10.200.0.10", 600}};
  rr.answer("iptables-save",
            std::string("*mangle\n:HS_DN_10.200.0.0_22 - [0:0]\n:HS_DN_10.200.0.0_27 - [0:0]\n"
                        "-A POSTROUTING -d 10.200.0.0/22 -j HS_DN_10.200.0.0_22\n"
                        "-A HS_DN_10.200.0.0_22 -d 10.200.0.0/27 -j HS_DN_10.200.0.0_27\n"
                        "-A HS_DN_10.200.0.0_27 -d 10.200.0.10/32 -j MARK --set-xmark "
                        "0xa/0xffffffff\n"
                        "COMMIT\n"));
  ASSERT_EQ(restore_users_backup(backup_path), 1);
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->quota, 10000000u);  // counted from zero again
  auto lines = rule_lines(rr);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  // Its last counting rule goes with the chains it leaves empty, and all its rules come again.
  EXPECT_TRUE(
      has("iptables -t mangle -D HS_DN_10.200.0.0_27 -d 10.200.0.10 -j MARK --set-mark 0xa"));
  EXPECT_TRUE(has("iptables -t mangle -X HS_DN_10.200.0.0_22"));
  EXPECT_TRUE(has("iptables -t mangle -N HS_DN_10.200.0.0_22"));
  EXPECT_TRUE(
      has("iptables -t mangle -I HS_DN_10.200.0.0_27 -d 10.200.0.10 -j MARK --set-mark 0xa"));
  EXPECT_TRUE(has("iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT"));
  EXPECT_TRUE(
      has("tc class add dev br-lan parent 1:0 classid 1:0xa htb rate 8192kbit ceil "
          "8192kbit"));
}

TEST_F(session_restore, RulesWhereAnEarlierReleasePutThemGoAndTheSessionIsAdmittedAgain) {
  // A firewall kept through an upgrade: the session's rules sit in the chains the block chains
  // now hang off. They go (else its accepts would outlive its logout) and it gets its blocks.
  write(backup_path, "alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|0|10000000|Linux\n");
  rr.answer("iptables-save",
            std::string("*mangle\n"
                        "-A PREROUTING -s 10.200.0.10/32 -j MARK --set-xmark 0x4272/0xffffffff\n"
                        "-A POSTROUTING -d 10.200.0.10/32 -j MARK --set-xmark 0xa/0xffffffff\n"
                        "COMMIT\n*nat\n"
                        "-A PRE_HSDEV -s 10.200.0.10/32 -j ACCEPT\n"
                        "-A POST_HSDEV -d 10.200.0.10/32 -j ACCEPT\n"
                        "COMMIT\n*filter\n"
                        "-A FORW_HSDEV -s 10.200.0.10/32 -j ACCEPT\n"
                        "-A FORW_HSDEV -d 10.200.0.10/32 -j ACCEPT\n"
                        "COMMIT\n"));
  ASSERT_EQ(restore_users_backup(backup_path), 1);
  auto lines = rule_lines(rr);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  for (const char* gone :
       {"iptables -t mangle -D PREROUTING -s 10.200.0.10 -j MARK --set-mark 0x4272",
        "iptables -t mangle -D POSTROUTING -d 10.200.0.10 -j MARK --set-mark 0xa",
        "iptables -t nat -D PRE_HSDEV -s 10.200.0.10 -j ACCEPT",
        "iptables -t nat -D POST_HSDEV -d 10.200.0.10 -j ACCEPT",
        "iptables -D FORW_HSDEV -s 10.200.0.10 -j ACCEPT",
        "iptables -D FORW_HSDEV -d 10.200.0.10 -j ACCEPT"})
    EXPECT_TRUE(has(gone)) << gone;
  EXPECT_TRUE(has("iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT"));
  EXPECT_TRUE(
      has("iptables -t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4272"));
}

TEST_F(session_restore, RatesTcDoesNotTakeAreRestoredUnshapedNotHalfAdmitted) {
  write(backup_path, "alice|10.200.0.10|AA-BB-CC-DD-EE-01|1g|1g|0|0|Linux\n");
  ASSERT_EQ(restore_users_backup(backup_path), 1);
  auto lines = rule_lines(rr);
  EXPECT_EQ(lines_with(lines, "iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.10").size(), 1u);
  EXPECT_EQ(lines_with(lines, "iptables -t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.10").size(),
            1u);
  EXPECT_TRUE(lines_with(lines, "tc class add").empty());
  EXPECT_TRUE(logs.has("10.200.0.10 admitted unshaped"));
  // Counted, it ages and is written to the next backup like any session.
  rr.down = rr.up = counter_rows{{"10.200.0.10", 10}};
  for (int i = 0; i < 11; ++i) second();
  EXPECT_GT(client_table_find_ip("10.200.0.10")->session_time, 0);
  EXPECT_NE(read_file(backup_path).value_or("").find("alice|10.200.0.10|"), std::string::npos);
}

TEST_F(session_restore, ARestoredSessionIsTheSameSessionAndItsDowntimeCounts) {
  // Written 11 s ago with 159 s of session time and 11 s left; the rules stayed in place and
  // the counters went on counting from the login.
  const long long written = std::time(nullptr) - 11;
  write(backup_path, strfmt("alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|11|%llu|Linux "
                            "@_3122601234542:159:%lld:600:300\n",
                            10000000ull - 900, written));
  rr.down = counter_rows{{"10.200.0.10", 700}};
  rr.up = counter_rows{{"10.200.0.10", 350}};
  rr.answer("iptables-save", whole_rules_of_10_200_0_10());
  ASSERT_EQ(restore_users_backup(backup_path), 1);
  client_record* a = client_table_find_ip("10.200.0.10");
  EXPECT_EQ(a->acct_session_id, " 3122601234542");
  EXPECT_GE(a->session_time, 170);
  EXPECT_LE(a->session_time, 172);
  EXPECT_EQ(a->quota, 10000000u);  // the quota of the login
  EXPECT_EQ(a->no_time_limit, 0);
  EXPECT_EQ(a->time_left, 1);  // still limited: 0 would read as no limit
  // The time the daemon was down used up the time left: the next second ends the session and
  // its Stop carries the octets since the login.
  second();
  second();
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].download_total, 700u);
  EXPECT_EQ(stops()[0].upload_total, 350u);
  EXPECT_EQ(a->active, 0);
}

TEST_F(session_restore, ARebuiltFirewallCountsOnFromTheBackedUpTotals) {
  // No data limit: bytes left is 0 minus the 900 bytes used, which the totals give back.
  write(backup_path, strfmt("alice|10.200.0.10|AA-BB-CC-DD-EE-01|8192kbit|2048kbit|0|"
                            "18446744073709550716|Linux @1012260123456:30:%lld:600:300\n",
                            static_cast<long long>(std::time(nullptr))));
  ASSERT_EQ(restore_users_backup(backup_path), 1);  // no rules in the listing: admitted again
  client_record* a = client_table_find_ip("10.200.0.10");
  EXPECT_EQ(a->no_data_limit, 1);
  rr.down = counter_rows{{"10.200.0.10", 5}};
  rr.up = counter_rows{{"10.200.0.10", 7}};
  second();
  EXPECT_EQ(a->download_total, 605u);
  EXPECT_EQ(a->upload_total, 307u);
}

}  // namespace
