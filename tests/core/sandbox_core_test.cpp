// The runner and the rule batch against the real kernel: an exec failure in a private mount
// namespace, and iptables (legacy) and tc in a scratch network namespace made by each test.
// Needs root; labelled `sandbox`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runner.h"
#include "log_capture.h"

namespace {

// With /bin/sh not executable (only in this process's own mount namespace) nothing may be
// reported as run, and the failed child must be reaped.
void run_without_a_shell() {
  // The order matters. The process first gets its own mount table, then makes all mounts private
  // so that nothing spreads back to the host, and only then covers /bin/sh with /dev/null. That is
  // a device without execute permission, so running it fails with "Permission denied". Exit code 2
  // marks a failed setup, apart from a failed check.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
    std::_Exit(2);
  log_capture capture;
  // The shell is missing only at exec time, after the pipes and the child were made, so each of
  // the three ways to run a command has to learn of the failure from its child.
  bool ok = execute_command("true") == kCommandNotStarted &&
            !current_runner().read_output("echo x").has_value() &&
            current_runner().run_with_input("cat", "x") == kCommandNotStarted &&
            capture.has("cannot execute /bin/sh") && capture.has("Permission denied");
  // ECHILD here means that all three failed children were waited for. errno is cleared so that an
  // earlier value cannot pass.
  errno = 0;
  ok = ok && waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  std::_Exit(ok ? 0 : 1);
}

TEST(SandboxRunnerDeathTest, ExecFailureIsNotStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The covered /bin/sh exists only in the death test's child and goes away with it; the test
  // program keeps its own.
  EXPECT_EXIT(run_without_a_shell(), ::testing::ExitedWithCode(0), "");
}

// A network namespace of the test's own, entered by this process, with one kind of the iptables
// tools (legacy unless a test says otherwise) first on PATH under their plain names.
class ScratchNetns : public ::testing::Test {
 protected:
  // This word goes into the tool names, so "legacy" picks iptables-legacy and
  // iptables-legacy-restore.
  virtual std::string variant() const { return "legacy"; }

  void SetUp() override {
    // A skip here leaves host_ns_ at -1, which tells TearDown() that there is nothing to undo.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // This descriptor is the way back to the host's network, so it must be opened before the
    // process moves.
    host_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(host_ns_, 0);
    tools_ = std::string(::testing::TempDir()) + "legacy_tools_XXXXXX";
    // mkdtemp() writes the final name over the X letters, in the string itself.
    ASSERT_NE(mkdtemp(tools_.data()), nullptr);
    for (const char* tool : {"iptables", "iptables-restore", "iptables-save"}) {
      std::string target = std::string("/usr/sbin/") + tool;
      // The word goes in right after the 8 letters of "iptables": /usr/sbin/iptables-restore
      // becomes /usr/sbin/iptables-legacy-restore.
      target.insert(target.find("iptables") + 8, "-" + variant());
      ASSERT_EQ(symlink(target.c_str(), (tools_ + "/" + tool).c_str()), 0) << target;
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    // Commands name the tools without a path, so the links are found only if this directory comes
    // first. The rest of PATH stays for ip, tc and the shell.
    setenv("PATH", (tools_ + ":" + old_path_).c_str(), 1);
    enter_fresh_netns();
  }

  // gtest calls this even after a skipped or failed SetUp(). The process goes back to the host's
  // network before the descriptor for it is closed.
  void TearDown() override {
    if (host_ns_ < 0) return;
    leave_netns();
    close(host_ns_);
    setenv("PATH", old_path_.c_str(), 1);
    for (const char* tool : {"iptables", "iptables-restore", "iptables-save"})
      unlink((tools_ + "/" + tool).c_str());
    // rmdir() takes only an empty directory, so the links go first.
    rmdir(tools_.c_str());
  }

  // May be called again within one test after leave_netns(). The pid and the counter give each
  // namespace a new name, such as vh-core-4211-1 and then vh-core-4211-2.
  void enter_fresh_netns() {
    name_ = "vh-core-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    ASSERT_EQ(std::system(("ip netns add " + name_).c_str()), 0);
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The move applies to the calling thread, and the commands it starts inherit the new
    // namespace.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // Asked through the runner, this shows that its commands really land in the new namespace.
    // grep -x wants the whole line, so a name ending in -1 does not match one ending in -12.
    ASSERT_EQ(execute_command("ip netns identify | grep -qx " + name_), 0);
  }

  void leave_netns() {
    // An empty name means no namespace is entered, so TearDown() can call this after a test has
    // already left.
    if (name_.empty()) return;
    // The delete only removes the name; a namespace lives on while a process is in it, so this
    // process steps out first.
    setns(host_ns_, CLONE_NEWNET);
    std::system(("ip netns delete " + name_).c_str());
    name_.clear();
  }

  // The ruleset without comments and counters, as iptables-save prints it here.
  static std::string ruleset() {
    std::string out;
    for (const std::string& line :
         command_lines("iptables-save").value_or(std::vector<std::string>{})) {
      // The comment lines of iptables-save hold the time of the call, which would make two equal
      // rulesets differ.
      if (line.empty() || line[0] == '#') continue;
      // A chain line such as ":INPUT ACCEPT [0:0]" is cut to ":INPUT ACCEPT". Where " [" is not
      // found, the whole line is kept.
      out += line.substr(0, line.find(" [")) + "\n";
    }
    return out;
  }

  std::string name_;
  int count_ = 0;
  int host_ns_ = -1;
  std::string tools_, old_path_;
};

// The order is part of the test: chains are made before rules that use them, and the tables are
// mixed. In HS_TEST the addresses end in 5 and 6, the insert at 2 gives 5, 7, 6, and the delete
// leaves 5, 7. HS_GONE must leave no trace, as it is filled, flushed and removed again.
const std::vector<std::string> kCommands = {
    "-N HS_TEST",
    "-A HS_TEST -s 10.200.0.5 -j ACCEPT",
    "-A HS_TEST -s 10.200.0.6 -j ACCEPT",
    "-t nat -N PRE_HSDEV",
    "-I HS_TEST 2 -s 10.200.0.7 -j DROP",
    "-t nat -A PREROUTING -j PRE_HSDEV",
    "-t nat -A PRE_HSDEV -s 10.200.0.5 -j ACCEPT",
    "-D HS_TEST -s 10.200.0.6 -j ACCEPT",
    "-t nat --flush PRE_HSDEV",
    "-t nat -A PRE_HSDEV -m mac --mac-source 00:11:22:33:44:55 -j RETURN",
    "-A FORWARD -j HS_TEST",
    "-P FORWARD DROP",
    "-N HS_GONE",
    "-A HS_GONE -j RETURN",
    "-F HS_GONE",
    "-X HS_GONE",
    "-t mangle -A PREROUTING -s 10.200.0.5 -j MARK --set-mark 5",
};

// The batch's guarantees hold for both kinds of the tools, each with its own error messages.
class BothIptables : public ScratchNetns, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string variant() const override { return GetParam(); }
};

// Each TEST_P below runs twice, once with each kind of tool.
INSTANTIATE_TEST_SUITE_P(Tools, BothIptables, ::testing::Values("legacy", "nft"));

TEST_P(BothIptables, BatchGivesTheRulesOfTheSameCommandsOneByOne) {
  for (const std::string& args : kCommands) ASSERT_EQ(iptables_command(args), 0) << args;
  const std::string one_by_one = ruleset();
  // Two empty rulesets would also be equal, so the reference is first checked for the two rules
  // expected in HS_TEST.
  EXPECT_NE(one_by_one.find(
                "-A HS_TEST -s 10.200.0.5/32 -j ACCEPT\n-A HS_TEST -s 10.200.0.7/32 -j DROP\n"),
            std::string::npos)
      << one_by_one;

  // A new namespace starts without rules, so the batch cannot lean on what the single commands
  // left.
  leave_netns();
  enter_fresh_netns();
  log_capture capture;
  {
    // Nothing calls commit() here; the batch is applied when the object goes out of scope, so the
    // block has to end before ruleset() is read.
    rule_batch batch;
    for (const std::string& args : kCommands) batch.iptables(args);
  }
  EXPECT_EQ(ruleset(), one_by_one);
  // The nft kind refuses an insert at a position counted among rules of the same restore
  // ("-I HS_TEST 2"); the one-by-one road then gives the same rules.
  if (GetParam() == "legacy") {
    EXPECT_FALSE(capture.has("one by one")) << "the batch was refused";
  }
}

TEST_P(BothIptables, ARefusedTableIsNeverHalfAppliedAndRunsOneByOneWithTheLaterOnes) {
  log_capture capture;
  rule_batch batch;
  batch.iptables("-t nat -A POSTROUTING -s 10.200.0.0/18 -j MASQUERADE");
  batch.iptables("-A FORWARD -s 10.200.0.8 -j ACCEPT");
  batch.iptables("-D FORWARD -s 10.9.9.9 -j ACCEPT");  // no such rule: restore refuses filter
  batch.iptables("-A FORWARD -s 10.200.0.9 -j ACCEPT");
  batch.iptables("-t mangle -A PREROUTING -s 10.200.0.5 -j MARK --set-mark 5");
  // One bad line makes the whole commit report false, yet refused() names just that line and not
  // the rest of its table.
  EXPECT_FALSE(batch.commit());
  ASSERT_EQ(batch.refused().size(), 1u);
  EXPECT_EQ(batch.refused()[0].text, "-D FORWARD -s 10.9.9.9 -j ACCEPT");
  const std::string rules = ruleset();
  // These are the spellings iptables-save prints: a single address gains /32, and --set-mark 5
  // becomes --set-xmark 0x5/0xffffffff.
  for (const char* once : {"-A POSTROUTING -s 10.200.0.0/18 -j MASQUERADE\n",
                           "-A FORWARD -s 10.200.0.8/32 -j ACCEPT\n-A FORWARD -s 10.200.0.9/32 -j "
                           "ACCEPT\n",
                           "-A PREROUTING -s 10.200.0.5/32 -j MARK --set-xmark 0x5/0xffffffff\n"}) {
    EXPECT_NE(rules.find(once), std::string::npos) << once << " missing:\n" << rules;
    // The first and the last match are the same only if the text occurs once. Had a table been
    // applied by restore and then run again one by one, its rules would be there twice.
    EXPECT_EQ(rules.find(once), rules.rfind(once)) << once << " twice:\n" << rules;
  }
  EXPECT_TRUE(capture.has("refused the filter table")) << GetParam();
}

TEST_P(BothIptables, RestoreQuotingGivesTheWordsOfTheProgramRunAlone) {
  // iptables-restore splits its lines into words by its own rules for quotes and backslashes, so
  // spaces, quotes and a backslash at the end are the cases that could change a word.
  const std::vector<std::string> comments = {"a b", "say \"hi\"", "back\\slash \\", "it's $(id);x",
                                             "\\\""};
  // No shell and no restore takes part here, so these rules hold the exact words and serve as the
  // reference.
  for (const auto& comment : comments)
    ASSERT_EQ(execute_argv({"iptables", "-A", "INPUT", "-m", "comment", "--comment", comment, "-j",
                            "ACCEPT"}),
              0)
        << comment;
  const std::string alone = ruleset();
  leave_netns();
  enter_fresh_netns();
  {
    rule_batch batch;
    for (const auto& comment : comments)
      batch.iptables_words({"-A", "INPUT", "-m", "comment", "--comment", comment, "-j", "ACCEPT"});
    // Called by hand to see the result. The end of the scope must not apply the rules a second
    // time, or the comparison below would find them doubled.
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(ruleset(), alone);
}

TEST_F(ScratchNetns, TcBatchBuildsShaping) {
  // tc needs a device to work on; the veth pair belongs to the scratch namespace and goes away
  // with it.
  ASSERT_EQ(execute_command("ip link add vhx0 type veth peer name vhx1 && ip link set vhx0 up"), 0);
  {
    rule_batch batch;
    // Each line needs the one before it: the class hangs on qdisc 1:, and the filter sends traffic
    // to class 1:10, which is also the default.
    batch.tc("qdisc add dev vhx0 root handle 1: htb default 10");
    batch.tc("class add dev vhx0 parent 1: classid 1:10 htb rate 1mbit");
    batch.tc("class add dev no-such-dev parent 1: classid 1:11 htb rate 1mbit");  // -force goes on
    batch.tc(
        "filter add dev vhx0 parent 1: protocol ip prio 1 u32 match ip dst 10.200.0.5/32 flowid "
        "1:10");
    // This line and the filter come after the failing one, so finding them below shows that the
    // batch did not stop there.
    batch.tc("qdisc add dev vhx0 handle ffff: ingress");
  }
  const std::string qdiscs = current_runner().read_output("tc qdisc show dev vhx0").value_or("");
  EXPECT_NE(qdiscs.find("qdisc htb 1: root"), std::string::npos) << qdiscs;
  EXPECT_NE(qdiscs.find("qdisc ingress ffff:"), std::string::npos) << qdiscs;
  EXPECT_NE(current_runner().read_output("tc class show dev vhx0").value().find("class htb 1:10"),
            std::string::npos);
  EXPECT_NE(current_runner().read_output("tc filter show dev vhx0").value().find("flowid 1:10"),
            std::string::npos);
}

}  // namespace
