// The rule batch against the recording runner: restore input, fallback road, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runner.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

TEST(RuleBatch, GroupsByTableInFirstUseOrderThenRunsTc) {
  recording_runner rec;
  {
    rule_batch batch;
    batch.iptables("-t nat -N PRE_HSDEV");
    batch.iptables("-I FORWARD 1 -s 10.200.0.5 -j ACCEPT");
    batch.iptables("-t nat -I PRE_HSDEV -s 10.200.0.5 -j ACCEPT");
    batch.tc("qdisc add dev br-lan handle ffff: ingress");
    batch.iptables("-A FORWARD -t filter -d 10.200.0.5 -j ACCEPT");
    batch.tc("class add dev br-lan parent 1: classid 1:5 htb rate 1mbit");
    EXPECT_FALSE(batch.empty());
  }  // the destructor commits
  ASSERT_EQ(rec.records().size(), 3u);
  EXPECT_EQ(rec.records()[0].command, "iptables-restore --noflush");
  EXPECT_EQ(rec.records()[0].input,
            "*nat\n-N PRE_HSDEV\n-I PRE_HSDEV -s 10.200.0.5 -j ACCEPT\nCOMMIT\n");
  EXPECT_EQ(rec.records()[1].command, "iptables-restore --noflush");
  EXPECT_EQ(rec.records()[1].input,
            "*filter\n-I FORWARD 1 -s 10.200.0.5 -j ACCEPT\n-A FORWARD -d 10.200.0.5 -j "
            "ACCEPT\nCOMMIT\n");
  EXPECT_EQ(rec.records()[2].command, "tc -force -batch -");
  EXPECT_EQ(rec.records()[2].input,
            "qdisc add dev br-lan handle ffff: ingress\n"
            "class add dev br-lan parent 1: classid 1:5 htb rate 1mbit\n");
}

TEST(RuleBatch, RefusedTableIsRunOneByOneAndOthersAreNot) {
  recording_runner rec;
  log_capture capture;
  rec.status("iptables-restore", 1);  // refuses every table
  rule_batch batch;
  batch.iptables("-t mangle -D PREROUTING -s 10.200.0.9 -j MARK --set-mark 3");
  batch.iptables("-t mangle ! -s 10.0.0.0/8 -A PREROUTING -j RETURN");
  batch.commit();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(rec.commands(),
            (std::vector<std::string>{
                "iptables-restore --noflush",
                "iptables -t mangle -D PREROUTING -s 10.200.0.9 -j MARK --set-mark 3",
                "iptables -t mangle '!' -s 10.0.0.0/8 -A PREROUTING -j RETURN"}));
  EXPECT_TRUE(capture.has("running its 2 commands one by one"));
}

TEST(RuleBatch, OneByOneRoadNeverLetsTheShellReadAWord) {
  recording_runner rec;
  rec.status("iptables-restore", 2);
  rule_batch batch;
  batch.iptables("-A X -m comment --comment a;reboot -j ACCEPT");
  batch.iptables("-A X -s $(id) -j `id`");
  batch.commit();
  EXPECT_EQ(rec.commands_with_prefix("iptables "),
            (std::vector<std::string>{"-A X -m comment --comment 'a;reboot' -j ACCEPT",
                                      "-A X -s '$(id)' -j '`id`'"}));
}

TEST(RuleBatch, RefusesLinesRestoreOrTcWouldReadDifferently) {
  recording_runner rec;
  log_capture capture;
  rule_batch batch;
  const std::string bad_iptables[] = {"-A X -j ACCEPT\n-F", std::string("-A X\0 -F", 8),
                                      "-A X -m comment --comment \"a b\" -j ACCEPT"};
  for (const auto& line : bad_iptables) batch.iptables(line);
  batch.tc("qdisc del dev br-lan root\nqdisc add dev eth0 root");
  batch.tc(std::string("qdisc\0x", 7));
  EXPECT_TRUE(batch.empty());
  batch.commit();
  EXPECT_TRUE(rec.commands().empty());
  EXPECT_EQ(capture.lines().size(), 5u);
}

TEST(RuleBatch, EmptyBatchRunsNothing) {
  recording_runner rec;
  { rule_batch batch; }
  EXPECT_TRUE(rec.commands().empty());
}

}  // namespace
