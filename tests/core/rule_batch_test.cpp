// The rule batch against the recording runner: restore input, fallback road, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runner.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

TEST(RuleBatch, OneRestoreWithATableEachInFirstUseOrderThenTc) {
  recording_runner rec;
  {
    rule_batch batch;
    batch.iptables("-t nat -N PRE_HSDEV");
    batch.iptables("-I FORWARD 1 -s 10.200.0.5 -j ACCEPT");
    batch.iptables("-t nat -I PRE_HSDEV -s 10.200.0.5 -j ACCEPT");
    batch.tc("qdisc add dev br-lan handle ffff: ingress");
    batch.iptables("-A FORWARD -t filter -d 10.200.0.5 -j ACCEPT");
    batch.iptables_words({"-A", "FORWARD", "-m", "comment", "--comment", "a \"b\" c\\d", "-j",
                          "ACCEPT"});
    batch.tc("class add dev br-lan parent 1: classid 1:5 htb rate 1mbit");
    EXPECT_FALSE(batch.empty());
  }  // the destructor commits
  ASSERT_EQ(rec.records().size(), 2u);
  EXPECT_EQ(rec.records()[0].command, "iptables-restore --noflush");
  EXPECT_EQ(rec.records()[0].input,
            "*nat\n-N PRE_HSDEV\n-I PRE_HSDEV -s 10.200.0.5 -j ACCEPT\nCOMMIT\n"
            "*filter\n-I FORWARD 1 -s 10.200.0.5 -j ACCEPT\n-A FORWARD -d 10.200.0.5 -j ACCEPT\n"
            "-A FORWARD -m comment --comment \"a \\\"b\\\" c\\\\d\" -j ACCEPT\nCOMMIT\n");
  EXPECT_EQ(rec.records()[1].command, "tc -force -batch -");
  EXPECT_EQ(rec.records()[1].input,
            "qdisc add dev br-lan handle ffff: ingress\n"
            "class add dev br-lan parent 1: classid 1:5 htb rate 1mbit\n");
}

// Three tables: nat (lines 1-3), mangle (4-6), filter (7-9).
void fill_three_tables(rule_batch& batch) {
  batch.iptables("-t nat -A POSTROUTING -j MASQUERADE");
  batch.iptables("-t mangle ! -s 10.0.0.0/8 -A PREROUTING -j RETURN");
  batch.iptables("-A FORWARD -s 10.200.0.9 -j ACCEPT");
}

TEST(RuleBatch, TheRefusedTableAndTheLaterOnesAreRunOneByOne) {
  struct refusal_case {
    const char* errors;
    int status;
    std::vector<std::string> one_by_one;  // the commands run again alone
  };
  const std::vector<std::string> mangle_and_filter = {
      "iptables -t mangle '!' -s 10.0.0.0/8 -A PREROUTING -j RETURN",
      "iptables -A FORWARD -s 10.200.0.9 -j ACCEPT"};
  const refusal_case cases[] = {
      {"iptables-restore: line 5 failed\n", 1, mangle_and_filter},
      {"iptables-restore v1.8.9 (nf_tables): Chain 'X' does not exist\nError occurred at line: 6\n",
       2, mangle_and_filter},  // its COMMIT line
      {"iptables-restore: COMMIT expected at line 9\n", 1, {mangle_and_filter[1]}},
      {"iptables-restore: line 2 failed\n", 1,
       {"iptables -t nat -A POSTROUTING -j MASQUERADE", mangle_and_filter[0],
        mangle_and_filter[1]}},
      {"", kCommandNotStarted,
       {"iptables -t nat -A POSTROUTING -j MASQUERADE", mangle_and_filter[0],
        mangle_and_filter[1]}},
  };
  for (const auto& c : cases) {
    recording_runner rec;
    log_capture capture;
    rec.status("iptables-restore", c.status);
    rec.errors("iptables-restore", c.errors);
    rule_batch batch;
    fill_three_tables(batch);
    EXPECT_TRUE(batch.commit()) << c.errors;  // each went in on its own
    EXPECT_TRUE(batch.empty());
    std::vector<std::string> expected = {"iptables-restore --noflush"};
    expected.insert(expected.end(), c.one_by_one.begin(), c.one_by_one.end());
    EXPECT_EQ(rec.commands(), expected) << c.errors;
    EXPECT_TRUE(capture.has("commands one by one")) << c.errors;
  }
}

TEST(RuleBatch, ARefusalNamingNoLineRunsNothingAgainAndCountsEverythingRefused) {
  recording_runner rec;
  log_capture capture;
  rec.status("iptables-restore", 4);
  rec.errors("iptables-restore", "Another app is currently holding the xtables lock.\n");
  rule_batch batch;
  fill_three_tables(batch);
  EXPECT_FALSE(batch.commit());
  EXPECT_EQ(rec.commands(), std::vector<std::string>{"iptables-restore --noflush"});
  ASSERT_EQ(batch.refused().size(), 3u);
  EXPECT_EQ(batch.refused()[0].text, "-t nat -A POSTROUTING -j MASQUERADE");
  EXPECT_TRUE(capture.has("holding the xtables lock")) << "the tool's own words are logged";
}

TEST(RuleBatch, CommandsThatFailAloneAreReported) {
  recording_runner rec;
  rec.status("iptables-restore", 1);
  rec.errors("iptables-restore", "iptables-restore: line 2 failed\n");
  rec.status("-s 10.200.0.9", 1);
  rule_batch batch;
  batch.iptables("-A FORWARD -s 10.200.0.8 -j ACCEPT");
  batch.iptables("-A FORWARD -s 10.200.0.9 -j ACCEPT");
  EXPECT_FALSE(batch.commit());
  ASSERT_EQ(batch.refused().size(), 1u);
  EXPECT_EQ(batch.refused()[0].status, 1);
  EXPECT_EQ(batch.refused()[0].text, "-A FORWARD -s 10.200.0.9 -j ACCEPT");
}

int refusals_seen = 0;
void count_refusal() { ++refusals_seen; }

TEST(RuleBatch, RefusalCallbacksRunOnceAfterACommitThatDidNotGoInWhole) {
  recording_runner rec;
  rule_batch batch;
  batch.iptables("-A FORWARD -s 10.200.0.8 -j ACCEPT");
  batch.on_refusal(count_refusal);
  EXPECT_TRUE(batch.commit());
  EXPECT_EQ(refusals_seen, 0);
  rec.status("iptables", 1);
  batch.iptables("-A FORWARD -s 10.200.0.8 -j ACCEPT");
  EXPECT_FALSE(batch.commit());
  EXPECT_EQ(refusals_seen, 0);  // given for the commit before, not this one
  batch.iptables("-A FORWARD -s 10.200.0.8 -j ACCEPT");
  batch.on_refusal(count_refusal);
  batch.on_refusal(count_refusal);
  EXPECT_FALSE(batch.commit());
  EXPECT_EQ(refusals_seen, 1);
}

TEST(RuleBatch, OneByOneRoadPassesEachWordUnchangedWithoutAShell) {
  recording_runner rec;
  rec.status("iptables-restore", kCommandNotStarted);
  rule_batch batch;
  batch.iptables("-A X -m comment --comment a;reboot -j ACCEPT");
  batch.iptables("-A X -s $(id) -j `id`");
  batch.iptables_words({"-A", "X", "-m", "comment", "--comment", "a 'b' $(c)", "-j", "ACCEPT"});
  batch.commit();
  // Recorded as argv_text shows the words: quoted for reading, passed to iptables as they are.
  EXPECT_EQ(rec.commands_with_prefix("iptables "),
            (std::vector<std::string>{"-A X -m comment --comment 'a;reboot' -j ACCEPT",
                                      "-A X -s '$(id)' -j '`id`'",
                                      "-A X -m comment --comment 'a '\\''b'\\'' $(c)' -j ACCEPT"}));
}

TEST(RuleBatch, RefusesLinesRestoreOrTcWouldReadDifferently) {
  recording_runner rec;
  log_capture capture;
  rule_batch batch;
  const std::string bad_iptables[] = {"-A X -j ACCEPT\n-F", std::string("-A X\0 -F", 8),
                                      "-A X -m comment --comment \"a b\" -j ACCEPT"};
  for (const auto& line : bad_iptables) batch.iptables(line);
  batch.iptables_words({"-A", "X", "-m", "comment", "--comment", "a\nCOMMIT", "-j", "ACCEPT"});
  batch.tc("qdisc del dev br-lan root\nqdisc add dev eth0 root");
  batch.tc(std::string("qdisc\0x", 7));
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(batch.commit());
  EXPECT_TRUE(rec.commands().empty());
  EXPECT_EQ(capture.lines().size(), 6u);
}

TEST(RuleBatch, EmptyBatchRunsNothing) {
  recording_runner rec;
  { rule_batch batch; }
  EXPECT_TRUE(rec.commands().empty());
}

}  // namespace
