/*
 * Drives dns_additions from start() through question() and answer(), and compares the iptables
 * commands, log lines and FIFO bytes that result with exact expectations. No real iptables runs:
 * recording_runner takes the commands and plays back prepared output, exit codes and error text.
 * start() reads the list file, a question settles which entry its name matches, and the answers
 * after it open their addresses for that entry. A test therefore writes its list before start()
 * and asks before it answers.
 */
#include "dns/additions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/strutil.h"
#include "recording_runner.h"
#include "rule_lines.h"

namespace fs = std::filesystem;

namespace {

// Kept at namespace scope so that the sink lambda needs no capture. Each element owns a copy of
// the text, so it stays readable after the logging call has returned.
std::vector<std::pair<int, std::string>> g_logged;

class additions : public ::testing::Test {
 protected:
  fs::path dir_;
  dns_additions::paths paths_;
  recording_runner runner_;

  void SetUp() override {
    // The process id keeps test processes that run side by side apart; the removal below clears
    // what an earlier process with the same id left behind.
    dir_ = fs::path(::testing::TempDir()) / ("dns_test." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_ = {(dir_ / "whitelist.txt").string(), (dir_ / "new_macs").string()};
    g_logged.clear();
    set_dns_log_sink([](int priority, const char* text) { g_logged.emplace_back(priority, text); });
    // Both chains present and hooked: the start creates none.
    runner_.answer("grep PRE_WHITELIST",
                   ":PRE_WHITELIST - [0:0]\n-A PREROUTING -j PRE_WHITELIST\n");
    runner_.answer("grep FORW_WHITELIST",
                   ":FORW_WHITELIST - [0:0]\n-A FORWARD -j FORW_WHITELIST\n");
  }
  void TearDown() override {
    set_dns_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before a test calls start().
  void write_list(const std::string& text) { std::ofstream(paths_.whitelist) << text; }
  // The rule commands after the two chain checks, one line each.
  std::vector<std::string> rules() const { return lines_with(rule_lines(runner_), "iptables "); }
  bool logged(const std::string& needle) const {
    for (const auto& [priority, text] : g_logged)
      if (text.find(needle) != std::string::npos) return true;
    return false;
  }
  static std::uint32_t ip(const char* dotted) { return *parse_ipv4(dotted); }
};

TEST_F(additions, StartCreatesOnlyMissingChains) {
  // The object under test is given only paths, yet its commands land in this newer runner instead
  // of the fixture's. With no prepared answers both grep checks find nothing, so each chain is
  // created and then hooked, PRE_WHITELIST in nat and FORW_WHITELIST in the default table.
  recording_runner fresh;  // nothing of the walled garden in the kernel yet
  dns_additions(paths_).start();
  EXPECT_EQ(
      fresh.commands(),
      (std::vector<std::string>{
          "iptables-save | grep PRE_WHITELIST", "iptables -t nat -N PRE_WHITELIST",
          "iptables -t nat -I PREROUTING -j PRE_WHITELIST", "iptables-save | grep FORW_WHITELIST",
          "iptables -N FORW_WHITELIST", "iptables -I FORWARD -j FORW_WHITELIST"}));
}

TEST_F(additions, ListLinesBecomeEntriesOrAddressRules) {
  write_list(
      "# walled garden\n"
      "*.garden.test\n"
      " exact.test \r\n"
      "\n"
      "*.garden.test\n"
      "203.0.113.007\n"
      "1.2.3\n" +
      std::string(300, 'a') + "\n");
  dns_additions a(paths_);
  a.start();
  std::vector<std::string> expected{"*.garden.test", "exact.test", "1.2.3"};
  for (const char* p : kCertificatePatterns) expected.emplace_back(p);
  EXPECT_EQ(a.entries(), expected);
  EXPECT_EQ(rules(),
            (std::vector<std::string>{"iptables -t nat -I PRE_WHITELIST 1 -m conntrack --ctstate "
                                      "NEW,ESTABLISHED,RELATED,INVALID -d 203.0.113.7 -j ACCEPT",
                                      "iptables -I FORW_WHITELIST -s 203.0.113.7 -j ACCEPT",
                                      "iptables -I FORW_WHITELIST -d 203.0.113.7 -j ACCEPT"}));
  EXPECT_TRUE(logged("1 Write wildcards = exact.test"));
  EXPECT_TRUE(logged("2 Write wildcards = 203.0.113.007"));
  EXPECT_TRUE(logged("walled-garden line of 300 characters skipped"));
}

TEST_F(additions, NamesMatchAsShellPatterns) {
  write_list("*.garden.test\nexact.test\nhost?.test\n");
  dns_additions a(paths_);
  a.start();
  // The number is the index of the first matching entry, or -1. The list fills 0 to 2, so the
  // certificate patterns start at 3 and index 12 is the tenth of them. A star spans several labels
  // but does not match a name that begins with a dot, and letter case counts.
  const std::pair<const char*, int> rows[] = {
      {"www.garden.test", 0},  {"a.b.garden.test", 0},   {"garden.test", -1},
      {".garden.test", -1},    {"WWW.GARDEN.TEST", -1},  {"exact.test", 1},
      {"sub.exact.test", -1},  {"Exact.test", -1},       {"host1.test", 2},
      {"host.test", -1},       {"ocsp.digicert.com", 3}, {"digicert.com", 4},
      {"x.identrust.com", 12}, {"identrust.com", -1},    {"", -1}};
  for (const auto& [name, entry] : rows) EXPECT_EQ(a.first_match(name), entry) << name;
}

TEST_F(additions, AnswerOpensEachAddressOnceWithItsComments) {
  write_list("*.garden.test\n");
  dns_additions a(paths_);
  a.start();
  // Drops what start() ran, so that only the commands caused by answers are compared.
  runner_.clear();
  a.question("www.garden.test");
  a.answer(ip("192.0.2.81"));
  a.answer(ip("192.0.2.81"));
  a.question("other.garden.test");
  a.answer(ip("192.0.2.81"));  // the entry opened it already
  // No entry matches this name, so the answer after it adds no rule.
  a.question("nothing.test");
  a.answer(ip("192.0.2.99"));
  EXPECT_EQ(rules(),
            (std::vector<std::string>{
                "iptables -t nat -I PRE_WHITELIST 1 -m conntrack --ctstate "
                "NEW,ESTABLISHED,RELATED,INVALID -d 192.0.2.81 -j ACCEPT -m comment --comment "
                "\"www.garden.test, wildcard = *.garden.test\"",
                "iptables -I FORW_WHITELIST -s 192.0.2.81 -j ACCEPT -m comment --comment "
                "\"domain: www.garden.test ; wildcard: *.garden.test\"",
                "iptables -I FORW_WHITELIST -d 192.0.2.81 -j ACCEPT"}));
  // The three rules in one restore, without a shell.
  EXPECT_EQ(runner_.commands(), std::vector<std::string>{"iptables-restore --noflush"});
}

TEST_F(additions, FailedRuleIsRetriedAtTheNextAnswer) {
  write_list("exact.test\n");
  dns_additions a(paths_);
  a.start();
  // The restore refuses the filter table (its lines 4 to 7), whose first rule fails alone too.
  runner_.status("iptables-restore", 1);
  runner_.errors("iptables-restore", "iptables-restore: line 5 failed\n");
  // Hits the single command that is tried after the refused restore, so that this rule fails for
  // good with exit code 4.
  runner_.status("-s 192.0.2.82", 4);
  a.question("exact.test");
  a.answer(ip("192.0.2.82"));
  EXPECT_TRUE(logged("iptables command failed(4): iptables -I FORW_WHITELIST -s 192.0.2.82"));
  // Forgets the first attempt, so that the first command seen below belongs to the second answer.
  // An address whose rule failed must not count as opened, or nothing would run here.
  runner_.clear();
  a.question("exact.test");
  a.answer(ip("192.0.2.82"));
  ASSERT_FALSE(runner_.commands().empty());
  EXPECT_EQ(runner_.commands()[0], "iptables-restore --noflush");  // tried again
}

TEST_F(additions, LongAndOddNamesAndLargeAnswers) {
  write_list("*.garden.test\n");
  dns_additions a(paths_);
  a.start();
  runner_.clear();
  // The longest name: both comments are cut to what iptables takes, the quoting kept whole.
  std::string longest;
  while (longest.size() < 240) longest += "abcdefghi.";
  // 24 rounds of ten characters give 240, and these eleven make it 251 while still matching the
  // wildcard.
  longest += "garden.test";
  a.question(longest);
  a.answer(ip("192.0.2.90"));
  ASSERT_EQ(rules().size(), 3u);
  // Only the first two rules carry a comment; the third has none to measure.
  for (int i = 0; i < 2; ++i) {
    const std::string c = rules()[i];
    // Skips the 11 characters of the option, the space and the opening quote, which leaves the
    // comment text and its closing quote.
    const std::string comment = c.substr(c.find("--comment \"") + 11);
    EXPECT_EQ(comment.size(), kIptablesCommentMaxChars + 1) << c;  // the closing quote
    EXPECT_EQ(comment.back(), '"');
  }
  // A name that quotes and substitutes: one argument, in the restore's own quotes.
  runner_.clear();
  a.question("it's$(reboot)\"\\.garden.test");
  a.answer(ip("192.0.2.91"));
  ASSERT_EQ(rules().size(), 3u);
  // The double quote and the backslash each gain a backslash; the apostrophe and the dollar sign
  // pass unchanged because no shell reads them.
  EXPECT_NE(rules()[0].find("--comment \"it's$(reboot)\\\"\\\\.garden.test, wildcard"),
            std::string::npos)
      << rules()[0];
  // Names no client may ask for open nothing.
  runner_.clear();
  // All three end in .garden.test, so it is their length, space or line feed that rules them out,
  // not a failed match.
  for (const std::string& odd : {std::string(300, 'a') + ".garden.test",
                                 std::string("a b.garden.test"), std::string("a\nb.garden.test")}) {
    g_logged.clear();
    a.question(odd);
    a.answer(ip("192.0.2.92"));
    EXPECT_TRUE(logged("opens nothing")) << odd;
  }
  EXPECT_TRUE(runner_.commands().empty());
  // An answer with many addresses opens the first kAnswerAddressesMax of them.
  g_logged.clear();
  a.question("many.garden.test");
  // With 40 distinct addresses, 32 cause one command each and the other 8 are dropped under a
  // single log line.
  for (std::uint32_t i = 0; i < 40; ++i) a.answer(ip("192.0.2.0") + 100 + i);
  EXPECT_EQ(runner_.commands().size(), std::size_t{kAnswerAddressesMax});
  EXPECT_EQ(g_logged.size(), 1u);
  EXPECT_TRUE(logged("answer for many.garden.test carries more than 32 addresses"));
}

TEST_F(additions, WhatAForkedChildOpensTheServerKnows) {
  write_list("exact.test\n");
  dns_additions a(paths_);
  a.start();
  // Asked before the fork, so parent and child both hold the same current question.
  a.question("exact.test");
  const pid_t child = fork();
  if (child == 0) {  // a TCP child: opens the address (its recorded commands stay with it)
    a.answer(ip("192.0.2.82"));
    // Leaves without running the fixture's TearDown, which would delete the parent's directory.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  runner_.clear();
  // Runs nothing only if the child's record of the opened address is visible in the parent, so
  // that record has to live in memory both processes share.
  a.answer(ip("192.0.2.82"));
  EXPECT_TRUE(runner_.commands().empty());
}

TEST_F(additions, LeaseRecordReachesTheFifoWithItsNul) {
  const unsigned char mac[6] = {0x02, 0xab, 0x0c, 0xd1, 0xe2, 0xff};
  EXPECT_EQ(format_lease_record(mac, ip("10.200.0.120"), 1767052800123ull),
            "|02-AB-0C-D1-E2-FF|10.200.0.120|1767052800123|");
  const unsigned char long_mac[8] = {};
  // Only six-byte hardware addresses can be formatted; other lengths give no record.
  EXPECT_FALSE(format_lease_record(long_mac, 0, 0));

  dns_additions a(paths_);
  a.lease(mac, ip("10.200.0.120"), 1);  // no FIFO yet
  EXPECT_TRUE(logged("CAN'T OPEN DNSMASQ FIFO"));
  a.create_lease_fifo();
  struct stat st {};
  ASSERT_EQ(stat(paths_.lease_fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.create_lease_fifo();  // kept as it is

  g_logged.clear();
  // Opening a FIFO for writing normally waits for a reader, so this call must return at once
  // instead of stalling the server.
  a.lease(mac, ip("10.200.0.120"), 1);  // no reader: lost, logged
  EXPECT_TRUE(logged("CAN'T OPEN DNSMASQ FIFO"));
  // A non-blocking open for reading succeeds without a writer, and from here on the lease records
  // have somewhere to go.
  const int reader = open(paths_.lease_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  a.lease(mac, ip("10.200.0.120"), 1767052800123ull);
  a.lease(mac, 0, 5);  // an INFORM
  a.lease(long_mac, 0, 5);
  char buf[256];
  const ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  // Both records wait in the pipe and come out in one read: 46 characters and a NUL, then 29 and a
  // NUL, 77 bytes in all. The explicit length is needed because a plain literal would end at the
  // first NUL.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            std::string("|02-AB-0C-D1-E2-FF|10.200.0.120|1767052800123|\0"
                        "|02-AB-0C-D1-E2-FF|0.0.0.0|5|\0",
                        77));
  EXPECT_TRUE(logged("hardware address of 8 bytes"));

  // Something else at the FIFO's path is never written.
  fs::remove(paths_.lease_fifo);
  std::ofstream(paths_.lease_fifo) << "";
  a.lease(mac, 0, 5);
  EXPECT_TRUE(logged("is not a FIFO"));
  EXPECT_EQ(fs::file_size(paths_.lease_fifo), 0u);
}

}  // namespace
