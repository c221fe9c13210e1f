#include <sys/stat.h>

#include <string>
#include <vector>

#include "supervisor_fixture.h"

namespace {

using strings = std::vector<std::string>;
using dnsmasq_conf = supervisor_test;

constexpr const char* kStock = "# Configuration file for dnsmasq.\n#domain-needed\n";
const strings kRestart = {"killall dnsmasq", "/etc/init.d/dnsmasq start"};

TEST_F(dnsmasq_conf, is_repaired_as_the_lines_it_holds_ask) {
  struct repair_case {
    const char* name;
    std::string before;
    std::string after;
    dnsmasq_repair result;
    bool restarted;
  };
  const std::string current = "address=/hotspot.varnholt.net/10.200.0.1";
  const std::string legacy = "address=/hotspot.zelkora.com/10.200.0.1";
  const std::string tail = "strict-order\n#server=192.0.2.10\n";
  const repair_case cases[] = {
      {"stock file", kStock, kStock + current + "\n" + tail, dnsmasq_repair::completed, true},
      {"no line feed at the end", "#domain-needed", "#domain-needed\n" + current + "\n" + tail,
       dnsmasq_repair::completed, true},
      {"empty file", "", current + "\n" + tail, dnsmasq_repair::completed, true},
      {"complete", kStock + current + "\n" + tail, kStock + current + "\n" + tail,
       dnsmasq_repair::complete, false},
      {"current line without strict-order", current + "\n", current + "\n" + tail,
       dnsmasq_repair::completed, false},
      {"legacy line only", kStock + legacy + "\nstrict-order\n",
       kStock + current + "\nstrict-order\n", dnsmasq_repair::completed, true},
      {"legacy line without strict-order or line feed", legacy, current + "\n" + tail,
       dnsmasq_repair::completed, true},
      {"administrator's own address line", kStock + std::string("address=/x.test/10.0.0.9\n"),
       kStock + std::string("address=/x.test/10.0.0.9\n"), dnsmasq_repair::foreign_entry, false},
      {"address line of another gateway address", current + "\naddress=/a/10.200.0.2\n",
       current + "\naddress=/a/10.200.0.2\n", dnsmasq_repair::foreign_entry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_runner runner;
    recorded_sleeps().clear();
    write(ctx_.dnsmasq_conf, c.before);
    EXPECT_EQ(fix_dnsmasq_conf(ctx_), c.result);
    EXPECT_EQ(read_file(ctx_.dnsmasq_conf).value_or("(gone)"), c.after);
    EXPECT_EQ(runner.commands(), c.restarted ? kRestart : strings{});
    EXPECT_EQ(recorded_sleeps(), c.restarted ? std::vector<int>{2} : std::vector<int>{});
    EXPECT_FALSE(file_exists(ctx_.dnsmasq_rewrite));
  }
}

TEST_F(dnsmasq_conf, a_rewrite_that_fails_keeps_the_original) {
  write(ctx_.dnsmasq_conf, kStock);
  chmod(ctx_.dnsmasq_conf.c_str(), 0640);
  ctx_.dnsmasq_rewrite = dir_ + "/no/such/dir/replace.tmp";
  EXPECT_EQ(fix_dnsmasq_conf(ctx_), dnsmasq_repair::write_failed);
  EXPECT_EQ(read_file(ctx_.dnsmasq_conf).value_or(""), kStock);
  EXPECT_TRUE(runner_.commands().empty());

  ctx_.dnsmasq_rewrite = dir_ + "/replace.tmp";
  EXPECT_EQ(fix_dnsmasq_conf(ctx_), dnsmasq_repair::completed);
  struct stat st {};
  ASSERT_EQ(stat(ctx_.dnsmasq_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(dnsmasq_conf, a_missing_file_is_left_alone) {
  EXPECT_EQ(fix_dnsmasq_conf(ctx_), dnsmasq_repair::not_readable);
  EXPECT_FALSE(file_exists(ctx_.dnsmasq_conf));
  EXPECT_TRUE(runner_.commands().empty());
}

}  // namespace
