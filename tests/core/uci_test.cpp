// uci fronts (recorded command texts) and the DNS server file editor (real files).
#include "core/uci.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runner.h"
#include "core/strutil.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

TEST(Uci, GetReadsTheFirstLineOfAQuotedGet) {
  recording_runner rec;
  // An answer is picked by a piece of the command text, so the key alone is enough to match the
  // whole get command.
  rec.answer("dhcp.@dnsmasq[0].server", std::string("/portal.lan/10.200.0.1\nsecond\n"));
  rec.answer("network.lan.missing", std::string());
  rec.answer("network.lan.long", std::string(100, 'v') + "\n");
  // No value stands for a command that could not be started, while an empty string stands for one
  // that ran and printed nothing. uci_get() must keep the two apart.
  rec.answer("unstartable", std::nullopt);
  EXPECT_EQ(uci_get("dhcp.@dnsmasq[0].server"), std::string("/portal.lan/10.200.0.1"));
  EXPECT_EQ(uci_get("network.lan.missing"), std::string());
  // The stored value has 100 characters and is cut to the limit.
  EXPECT_EQ(uci_get("network.lan.long"), std::string(kUciValueMaxChars, 'v'));
  EXPECT_EQ(uci_get("unstartable"), std::nullopt);
  // Without the quotes the shell would take [0] for a file name pattern.
  EXPECT_EQ(rec.commands()[0], "uci -q get 'dhcp.@dnsmasq[0].server'");
}

// One row holds what the get answers, how the set ends, and what the caller must see of both.
struct set_case {
  const char* name;
  std::optional<std::string> current;  // answer of the get
  int not_started_status;              // status of the set, kCommandNotStarted to fail it
  int result, changed;
  bool set_runs;
};

TEST(Uci, SetIfChanged) {
  // Only an equal value skips the set. An empty answer or a get that did not start counts as
  // different, so the value is written anyway. When the set itself does not start, the result is 1
  // and changed stays 0, since nothing was stored.
  const set_case cases[] = {
      {"same value", std::string("aa:bb\n"), 0, 0, 0, false},
      {"different value", std::string("cc\n"), 0, 0, 1, true},
      {"empty current", std::string(""), 0, 0, 1, true},
      {"get not started", std::nullopt, 0, 0, 1, true},
      {"set not started", std::string("cc\n"), kCommandNotStarted, 1, 0, true},
  };
  for (const auto& c : cases) {
    recording_runner rec;
    rec.answer("uci -q get", c.current);
    rec.status("uci set", c.not_started_status);
    // Neither valid answer is -1, so this shows that the function writes the variable on every
    // road.
    int changed = -1;
    EXPECT_EQ(uci_set_if_changed("network.lan.macaddr", "aa:bb", changed), c.result) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    std::vector<std::string> sets = rec.commands_with_prefix("uci set ");
    EXPECT_EQ(sets.size(), c.set_runs ? 1u : 0u) << c.name;
    if (c.set_runs) {
      // commands_with_prefix() returns the text after the prefix, which is why "uci set " is
      // absent here.
      EXPECT_EQ(sets[0], "'network.lan.macaddr=aa:bb' > /dev/null 2>&1") << c.name;
    }
  }
}

TEST(Uci, OutsideValuesStayOneArgument) {
  recording_runner rec;
  int changed = 0;
  // The quote in the value would end the quoted word and leave the rest to the shell as commands.
  // Escaped as '\'' it stays part of the single name=value argument.
  uci_set_if_changed("wireless.@wifi-iface[0].ssid", "x'; reboot; echo '$(id)", changed);
  EXPECT_EQ(
      rec.commands().back(),
      "uci set 'wireless.@wifi-iface[0].ssid=x'\\''; reboot; echo '\\''$(id)' > /dev/null 2>&1");
}

TEST(Uci, SecretsGoOnStandardInputNeverOnTheCommandLine) {
  // A line feed or carriage return is refused with result 1 before any batch runs, because uci
  // batch reads one command per line and the rest of the value would become another command.
  const struct {
    const char* value;
    std::string current;  // answer of the get
    int result, changed;
    const char* batch;  // nullptr: nothing but the get runs
  } cases[] = {
      {"it's $(id) `x`", "old\n", 0, 1, "set wireless.guest0.key='it'\\''s $(id) `x`'\n"},
      {"same key", "same key\n", 0, 0, nullptr},
      {"two\nlines", "old\n", 1, 0, nullptr},
      {"carriage\rreturn", "old\n", 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    recording_runner rec;
    log_capture logs;
    rec.answer("uci -q get", c.current);
    int changed = -1;
    EXPECT_EQ(uci_set_secret_if_changed("wireless.guest0.key", c.value, changed), c.result) << c.value;
    EXPECT_EQ(changed, c.changed) << c.value;
    std::vector<std::string> batches;
    for (const recorded_command& r : rec.records()) {
      // Command lines can be seen in the process list, so the value may not occur in any recorded
      // command, the get included.
      EXPECT_EQ(r.command.find(c.value), std::string::npos) << r.command;
      // The value travels in the input of this one fixed command, quoted the way uci batch reads
      // it.
      if (r.command == "uci batch > /dev/null 2>&1") batches.push_back(r.input);
    }
    // Comparing the whole list also catches a batch that ran twice, or one that ran for a refused
    // or unchanged value.
    EXPECT_EQ(batches, c.batch ? std::vector<std::string>{c.batch} : std::vector<std::string>{})
        << c.value;
  }
}

TEST(LanDnsOption, StoredListOrFallbacks) {
  const struct {
    std::optional<std::string> answer;
    std::string expected;
  } cases[] = {
      {"6,8.8.8.8,8.8.4.4\n", "6,8.8.8.8,8.8.4.4"},
      {"", "10.200.0.1"},
      {std::nullopt, "Unavailable"},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("get 'dhcp.lan.dhcp_option'", c.answer);
    EXPECT_EQ(uci_get_lan_dns_option(), c.expected);
  }
}

TEST(GuestWifi, OpenOnlyWhenEncryptionIsExactlyNone) {
  // The whole value must match, so "none2" is not open. An empty answer or a command that did not
  // start also counts as not open: the function says yes only on a clear answer.
  const struct {
    std::optional<std::string> answer;
    bool expected;
  } cases[] = {
      {"none\n", true}, {"psk2\n", false}, {"", false}, {"none2\n", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("wireless.guest0.encryption", c.answer);
    EXPECT_EQ(guest_wifi_is_open(), c.expected) << c.answer.value_or("<not started>");
    EXPECT_EQ(r.commands(), std::vector<std::string>{"uci -q get wireless.guest0.encryption"});
  }
}

TEST(Uci, AddListOnlyWhenMissing) {
  {
    recording_runner rec;
    // uci prints a list on one line with blanks between the entries, so the entry must be found as
    // one word among several.
    rec.answer("uci -q get", std::string("/a.lan/10.0.0.1 /portal.lan/10.200.0.1\n"));
    int changed = -1;
    EXPECT_EQ(uci_add_list_if_missing("dhcp.@dnsmasq[0].server", "/portal.lan/10.200.0.1", changed),
              0);
    EXPECT_EQ(changed, 0);
    // Only the get ran; a second add_list would store the entry twice.
    EXPECT_EQ(rec.commands().size(), 1u);
  }
  {
    recording_runner rec;
    rec.answer("uci -q get", std::string("/a.lan/10.0.0.1\n"));
    int changed = -1;
    EXPECT_EQ(uci_add_list_if_missing("dhcp.@dnsmasq[0].server", "/portal.lan/10.200.0.1", changed),
              0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(rec.commands().back(),
              "uci add_list 'dhcp.@dnsmasq[0].server=/portal.lan/10.200.0.1' > /dev/null 2>&1");
  }
  {
    recording_runner rec;
    rec.answer("uci -q get", std::nullopt);
    int changed = -1;
    // When the list cannot be read, nothing is added and the result is 1. This differs from
    // uci_set_if_changed(), which writes in that case: setting a value again does no harm, while
    // adding to an unknown list could double an entry.
    EXPECT_EQ(uci_add_list_if_missing("dhcp.@dnsmasq[0].server", "/p/1.2.3.4", changed), 1);
    EXPECT_EQ(changed, 0);
  }
}

TEST(Uci, DeleteAddCommitQuiet) {
  recording_runner rec;
  rec.status("broken", kCommandNotStarted);
  EXPECT_EQ(uci_delete("firewall.@rule[9]"), 0);
  EXPECT_EQ(uci_add_rule("firewall"), 0);
  EXPECT_EQ(uci_commit("network"), 0);
  // An empty name leaves the argument out, and uci then commits every changed configuration.
  EXPECT_EQ(uci_commit(""), 0);
  EXPECT_EQ(run_quiet("/etc/init.d/dnsmasq restart"), 0);
  EXPECT_EQ(run_quiet("broken"), 1);
  // The list is compared in order and in full. Each command also sends its output and errors to
  // /dev/null.
  EXPECT_EQ(rec.commands(), (std::vector<std::string>{
                                "uci delete 'firewall.@rule[9]' > /dev/null 2>&1",
                                "uci add 'firewall' rule > /dev/null 2>&1",
                                "uci commit 'network' > /dev/null 2>&1",
                                "uci commit > /dev/null 2>&1",
                                "/etc/init.d/dnsmasq restart > /dev/null 2>&1",
                                "broken > /dev/null 2>&1",
                            }));
}

// A scratch directory with one dnsmasq.conf in it.
class DnsmasqConf : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(::testing::TempDir()) + "dnsmasq_conf_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/dnsmasq.conf";
  }
  // The file goes first, then nothing else may be left, and only then can rmdir() succeed.
  void TearDown() override {
    unlink(path_.c_str());
    EXPECT_EQ(entries(), 0u) << "temporary file left behind";
    rmdir(dir_.c_str());
  }
  // Counts everything but the two directory entries and dnsmasq.conf itself, so a temporary file
  // left by a rewrite shows up as 1.
  std::size_t entries() const {
    std::size_t n = 0;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != ".." &&
            std::string(e->d_name) != "dnsmasq.conf")
          ++n;
      closedir(d);
    }
    return n;
  }
  std::string dir_, path_;
  log_capture capture_;
};

TEST_F(DnsmasqConf, ReplacesMatchingLinesAndKeepsOthersWhole) {
  // The line has over 600 characters; an editor reading into a short fixed buffer would split it
  // and could take its middle for the start of a line.
  const std::string long_line = "address=/" + std::string(600, 'h') + "/10.0.0.1\n";
  struct edit_case {
    const char* name;
    std::string before, key, line;
    // Picks the function: true for dnsmasq_conf_set(), false for dnsmasq_conf_set_noorder().
    bool strict_order;
    std::string after;
  };
  const edit_case cases[] = {
      {"commented server line", "domain-needed\n#server=8.8.8.8\n" + long_line,
       "server=", "server=1.1.1.1\n", true, "domain-needed\nserver=1.1.1.1\n" + long_line},
      {"no line appends strict-order", long_line + "strict-order\n", "server=", "server=9.9.9.9\n",
       true, long_line + "strict-order\nstrict-order\nserver=9.9.9.9\n"},
      {"noorder appends the line alone", "a\nb", "server=", "server=9.9.9.9\n", false,
       "a\nb\nserver=9.9.9.9\n"},
      {"every matching line", "server=1\nx\nserver=2\n", "server=", "server=3\n", true,
       "server=3\nx\nserver=3\n"},
      {"line without its line feed", "cache-size=10\n", "cache-size", "cache-size=150", false,
       "cache-size=150\n"},
  };
  for (const auto& c : cases) {
    write_text_file(path_, c.before);
    // This mode differs from the 0666 that write_text_file() leaves, so finding it after the edit
    // shows that the rewrite keeps the file's own mode.
    chmod(path_.c_str(), 0640);
    bool ok = c.strict_order ? dnsmasq_conf_set(c.key, c.line, path_)
                             : dnsmasq_conf_set_noorder(c.key, c.line, path_);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(read_file(path_), c.after) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
  }
}

TEST_F(DnsmasqConf, RefusesBadKeysAndLinesAndMissingFiles) {
  const std::string before = "server=1.1.1.1\n";
  write_text_file(path_, before);
  // The key must be a non-empty text on one line, and the new line may have a line feed only at
  // its end. Anything else would slip a second setting into the file. The length 11 in the last
  // row carries the text past the NUL.
  const std::pair<std::string, std::string> refused[] = {
      {"", "server=2\n"},
      {"ser\nver", "server=2\n"},
      {"server=", "server=2\naddress=/x/1.2.3.4\n"},
      {"server=", "\nserver=2\n"},
      {"server=", std::string("server=2\0x\n", 11)},
  };
  for (const auto& [key, line] : refused) {
    EXPECT_FALSE(dnsmasq_conf_set(key, line, path_)) << key << "|" << line;
    // A refusal comes before any writing, so the file is unchanged after each row.
    EXPECT_EQ(read_file(path_), before);
  }
  // One log line for each refusal, counted before the missing file below is tried.
  EXPECT_EQ(capture_.lines().size(), std::size(refused));
  unlink(path_.c_str());
  EXPECT_FALSE(dnsmasq_conf_set("server=", "server=2\n", path_));
  // A missing file is an error and is not created with just the one line.
  EXPECT_FALSE(file_exists(path_));
}

}  // namespace
