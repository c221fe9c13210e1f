// The controller's remote configuration against a gateway's own files and a recording runner:
// what each setting changes, in which order, and what a bad message leaves alone.
#include "cluster/remote_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clients/list_texts.h"
#include "cluster/controller.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "core/status.h"
#include "core/strutil.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCustomPart = "news.example\n198.51.100.7\n";
const std::string kLongLine = "api_net_plan_name = \"" + std::string(300, 'p') + "\" ;\n";

// Keeps apart the programs started without a shell.
class argv_runner : public recording_runner {
 public:
  int run_argv(const std::vector<std::string>& argv) override {
    argv_calls.push_back(argv);
    return recording_runner::run_argv(argv);
  }
  std::vector<std::vector<std::string>> argv_calls;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class remote_config : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("remote_config_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    g_remote_config_files = {(dir_ / "varnholtconfig.ini").string(),
                             (dir_ / "whitelist.txt").string(), (dir_ / "dnsmasq.conf").string()};
    write(g_remote_config_files.config,
          "[configuration]\n\nautostart = 1 ;\n" + kLongLine +
              "dns_web_filtering = 1 ;\ndns_web_filter_ip = 192.0.2.53 ;\nmax_inactive_time = 900 ;\n");
    chmod(g_remote_config_files.config.c_str(), 0600);
    write(g_remote_config_files.whitelist,
          "#GOOGLE\ngoogle.com\n\n#VARNHOLT\n*.varnholt.net\n#########\n" + std::string(kCustomPart));
    write(g_remote_config_files.dnsmasq_conf, "strict-order\nserver=192.0.2.53\n");
    load_whitelist_text(g_remote_config_files.whitelist);
    runner_.answer("brctl show", "lo\n");  // this gateway's own MAC: the loopback's zeros
    runner_.answer("uci -q get 'wireless.guest0.encryption'", "none\n");
    runner_.answer("uci -q get 'wireless.guest1.encryption'", "none\n");
    runner_.answer("uci -q get 'wireless.guest0.key'", "oldguestkey\n");
    refresh_identity(false, 1);
    own_ = current_identity().own_mac;
    runner_.clear();
    g_wifi_reload_wait_s = 0;
    g_settings_received = 0;
    status_update([](status_cache& s) {
      s.update_available = 0;
      s.guest_key = "before";
    });
    std::lock_guard lock(g_vctrl_mutex);
    g_radio_count = 2;
    g_peers.records().clear();
  }
  void TearDown() override {
    g_remote_config_files = {};
    g_wifi_reload_wait_s = kWifiReloadWaitS;
    fs::remove_all(dir_);
    std::lock_guard lock(g_vctrl_mutex);
    g_radio_count = -1;
    g_peers.records().clear();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // A 002 naming `gateway` (this one when empty) with the given fields.
  std::string message(const std::map<int, std::string>& fields, std::string gateway = {}) const {
    frame_builder b(kClassData, kTypeRemoteConfig);
    b.field(12, gateway.empty() ? own_ : gateway);
    for (const auto& [tag, value] : fields) b.field(tag, value);
    return b.finish();
  }
  // The uci sets, as "option=value", in order.
  std::vector<std::string> uci_sets() const {
    std::vector<std::string> sets;
    for (const auto& argv : runner_.argv_calls)
      if (argv.size() == 3 && argv[0] == "uci" && argv[1] == "set") sets.push_back(argv[2]);
    return sets;
  }
  // What went to "uci batch" on its standard input, in order.
  std::vector<std::string> uci_batches() const {
    std::vector<std::string> inputs;
    for (const recorded_command& r : runner_.records())
      if (r.command == "uci batch > /dev/null 2>&1") inputs.push_back(r.input);
    return inputs;
  }
  bool ran(const std::string& command) const {
    const auto commands = runner_.commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
  std::size_t position(const std::string& needle) const {
    const auto commands = runner_.commands();
    for (std::size_t i = 0; i < commands.size(); ++i)
      if (commands[i].find(needle) != std::string::npos) return i;
    return commands.size();
  }
  std::map<std::string, std::string> files() const {
    return {{"config", read_text(g_remote_config_files.config)},
            {"whitelist", read_text(g_remote_config_files.whitelist)},
            {"dnsmasq", read_text(g_remote_config_files.dnsmasq_conf)}};
  }

  fs::path dir_;
  argv_runner runner_;
  std::string own_;
};

TEST_F(remote_config, OnlyTheTargetChangesNothingButTheReceivedFlag) {
  const auto before = files();
  apply_remote_config(message({}));
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(runner_.argv_calls.empty());
  EXPECT_FALSE(ran("wifi > /dev/null 2>&1"));
  EXPECT_EQ(g_settings_received, 1);
  // "*<>*" sent explicitly is the same as absent.
  g_settings_received = 0;
  apply_remote_config(message({{17, "*<>*"}, {40, "*<>*"}, {48, "*<>*"}, {26, "*<>*"}}));
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(runner_.commands().empty());
  EXPECT_EQ(g_settings_received, 1);
}

TEST_F(remote_config, AMessageForAnotherGatewayChangesNothingHere) {
  const auto before = files();
  const std::string other = message({{17, "Elsewhere"}, {26, "1"}}, "AA-BB-CC-DD-EE-02");
  apply_remote_config(other);  // not the master
  {
    std::lock_guard lock(g_vctrl_mutex);
    peer_record* self = peer_add("192.168.50.13");
    self->is_self = 1;
    self->is_master = 1;
    self->mac = own_;
    peer_record* peer = peer_add("192.168.50.14");
    peer->mac = "AA-BB-CC-DD-EE-02";
    ASSERT_EQ(am_i_master(), 1);
  }
  log_capture logs;
  apply_remote_config(other);  // the master passes it on and applies nothing
  EXPECT_TRUE(logs.has("passed on to 192.168.50.14"));
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(runner_.commands().empty());
  EXPECT_EQ(g_settings_received, 0);
}

TEST_F(remote_config, WifiSettingsGoToEveryRadioWithoutAShell) {
  apply_remote_config(message({{17, "Cafe Ost; $(reboot)"}, {19, "1"}, {22, "6,36,149"}}));
  // ';' is refused in a name the Wi-Fi files carry: nothing changed.
  EXPECT_TRUE(uci_sets().empty());
  apply_remote_config(message({{17, "Cafe 'Ost' $(x)"}, {19, "1"}, {22, "6,36,149"}, {23, "20"}}));
  EXPECT_EQ(uci_sets(), (std::vector<std::string>{
                            "wireless.default_radio0.ssid=Cafe 'Ost' $(x)",
                            "wireless.default_radio1.ssid=Cafe 'Ost' $(x)",
                            "wireless.default_radio0.disabled=1",
                            "wireless.default_radio1.disabled=1",
                            "wireless.radio0.channel=6",
                            "wireless.radio1.channel=36",
                            "wireless.radio2.channel=149",  // not held to the radio count
                            "wireless.radio0.txpower=20",
                        }));
  EXPECT_LT(position("uci commit 'wireless'"), position("wifi > /dev/null 2>&1"));
  EXPECT_TRUE(ran("wifi > /dev/null 2>&1"));
  EXPECT_EQ(g_settings_received, 1);
}

TEST_F(remote_config, GuestKeys) {
  // Open networks that are open already: no option changes, the key stays, no reload.
  apply_remote_config(message({{21, "0"}}));
  EXPECT_TRUE(uci_sets().empty());
  EXPECT_FALSE(ran("uci delete wireless.guest0.key"));
  EXPECT_FALSE(ran("wifi > /dev/null 2>&1"));
  EXPECT_EQ(status_get().guest_key, kStatusEmptyKey);

  const std::string hex_key(64, 'a');
  for (const std::string& key : {std::string("correct horse"), hex_key}) {
    runner_.argv_calls.clear();
    runner_.clear();
    apply_remote_config(message({{21, key}}));
    EXPECT_EQ(uci_sets(), (std::vector<std::string>{"wireless.guest0.encryption=psk2",
                                                    "wireless.guest1.encryption=psk2"}));
    // The key on uci's standard input: no command line (the process list) shows it.
    EXPECT_EQ(uci_batches(), (std::vector<std::string>{"set wireless.guest0.key='" + key + "'\n",
                                                       "set wireless.guest1.key='" + key + "'\n"}));
    for (const std::string& command : runner_.commands())
      EXPECT_EQ(command.find(key), std::string::npos) << command;
    EXPECT_EQ(status_get().guest_key, key.substr(0, kGuestKeyMaxChars));
  }
}

TEST_F(remote_config, ConfigurationLinesAreReplacedInPlace) {
  apply_remote_config(message({{34, "0"}, {36, "1200"}, {25, "0"}, {24, "1"}}));
  const std::string config = read_text(g_remote_config_files.config);
  EXPECT_EQ(config, "[configuration]\n\nautostart = 0 ;\n" + kLongLine +
                        "dns_web_filtering = 1 ;\ndns_web_filter_ip = 192.0.2.53 ;\n"
                        "max_inactive_time = 1200 ;\nauto_update = 0 ;\nenabled_https_redir = 1 ;\n");
  struct stat st {};
  ASSERT_EQ(stat(g_remote_config_files.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(g_remote_config_files.dnsmasq_conf), "strict-order\nserver=192.0.2.53\n")
      << "no DNS filter field, no DNS change";
}

// The DNS server's filter line follows the file as the message leaves it.
TEST_F(remote_config, TheDnsFilterLineFollowsTheSavedSettings) {
  apply_remote_config(message({{28, "198.51.100.53"}}));
  EXPECT_EQ(read_text(g_remote_config_files.dnsmasq_conf), "strict-order\nserver=198.51.100.53\n");
  apply_remote_config(message({{27, "0"}}));
  EXPECT_EQ(read_text(g_remote_config_files.dnsmasq_conf),
            "strict-order\n#server=" + config_defaults().dns_web_filter_ip + "\n");
  apply_remote_config(message({{27, "1"}, {28, "203.0.113.53"}}));
  EXPECT_EQ(read_text(g_remote_config_files.dnsmasq_conf), "strict-order\nserver=203.0.113.53\n");
}

TEST_F(remote_config, ServiceSectionsAndTheCustomPart) {
  const std::string varnholt = "#VARNHOLT\n*.varnholt.net\n*.varnholt.com\n#########\n";
  auto block = [](int tag) {
    for (const walled_garden_service& s : walled_garden_services()) {
      if (s.tag != tag) continue;
      std::string text = s.marker + "\n";
      for (const std::string& p : s.patterns) text += p + "\n";
      return text + "\n";
    }
    return std::string("?");
  };
  EXPECT_EQ(block(47),
            "#PAYPAL\npaypal.com\n*.paypal.com\n*.paypalobjects.com\npaypal.me\n"
            "*.braintreegateway.com\n\n");
  const struct {
    std::map<int, std::string> fields;
    std::string head;
  } cases[] = {
      {{{40, "1"}}, block(40)},
      {{{47, "1"}}, block(47)},
      {{{45, "1"}}, block(45)},
      {{{40, "0"}}, ""},
      {{{46, "1"}, {40, "1"}, {41, "0"}, {43, "1"}}, block(40) + block(43) + block(46)},
  };
  for (const auto& c : cases) {
    apply_remote_config(message(c.fields));
    EXPECT_EQ(read_text(g_remote_config_files.whitelist), c.head + varnholt + kCustomPart);
    EXPECT_EQ(whitelist_text_get(), c.head + varnholt + kCustomPart);
  }
  const std::string head = block(40) + block(43) + block(46) + varnholt;
  apply_remote_config(message({{48, ""}}));
  EXPECT_EQ(read_text(g_remote_config_files.whitelist), head);
  apply_remote_config(message({{48, "a.example\nb.example\n"}}));
  EXPECT_EQ(whitelist_text_get(), head + "a.example\nb.example\n");
}

// A list that would pass what the daemon holds is refused whole, not cut.
TEST_F(remote_config, AListTooLongIsNotWritten) {
  write(g_remote_config_files.whitelist, "#########\n" + std::string(1500, 'c') + "\n");
  const std::string before = read_text(g_remote_config_files.whitelist);
  log_capture logs;
  apply_remote_config(message({{40, "1"}, {43, "1"}, {44, "1"}, {41, "1"}, {47, "1"}, {42, "1"},
                               {45, "1"}, {46, "1"}}));
  EXPECT_EQ(read_text(g_remote_config_files.whitelist), before);
  EXPECT_TRUE(logs.has("would pass the 2047 of the list"));
  EXPECT_TRUE(whitelist_set_tail(g_remote_config_files.whitelist, "short.example\n"));
  EXPECT_EQ(read_text(g_remote_config_files.whitelist), "#########\nshort.example\n");
  EXPECT_FALSE(whitelist_set_head((dir_ / "missing.txt").string(), "x\n"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
}

TEST_F(remote_config, RestartsComeLastAndOnce) {
  runner_.answer("uci -q get 'dhcp.lan.dhcp_option'", "6,8.8.8.8\n");
  apply_remote_config(message({{38, "8.8.8.8"}, {26, "0"}}));  // unchanged DNS, no reboot asked
  EXPECT_FALSE(ran("reboot"));
  apply_remote_config(message({{26, "1"}, {17, "Cafe"}, {38, "9.9.9.9,1.1.1.1"}, {40, "1"}}));
  const std::vector<std::string> commands = runner_.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "reboot"), 1);
  EXPECT_EQ(commands.back(), "reboot");
  const std::vector<std::string> sets = uci_sets();
  for (const char* set : {"dhcp.lan.dhcp_option=6,9.9.9.9,1.1.1.1", "dhcp.lan.ra_management=1"})
    EXPECT_NE(std::find(sets.begin(), sets.end(), set), sets.end()) << set;
  EXPECT_LT(position("uci commit 'dhcp'"), position("wifi > /dev/null 2>&1"));
  EXPECT_EQ(g_settings_received, 1);
}

TEST_F(remote_config, UpdateNowNeedsAnAnnouncedNewerFirmware) {
  apply_remote_config(message({{83, "1"}}));
  EXPECT_EQ(position("wget"), runner_.commands().size()) << "no update announced: no fetch";
  status_update([](status_cache& s) { s.update_available = 1; });
  runner_.answer("wget", std::string(kDaemonVersion) + "\n");
  apply_remote_config(message({{83, "1"}, {34, "0"}}));
  EXPECT_LT(position("wget"), runner_.commands().size());
  EXPECT_EQ(g_settings_received, 1) << "the same version: the message goes on";
}

TEST(remote_config_update, ANewerFirmwareEndsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        recording_runner runner;
        runner.answer("brctl show", "lo\n");
        runner.answer("wget", "9.9.9\n");
        refresh_identity(false, 1);
        status_update([](status_cache& s) { s.update_available = 1; });
        frame_builder b(kClassData, kTypeRemoteConfig);
        apply_remote_config(b.field(12, current_identity().own_mac).field(83, "1").finish());
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each of these is dropped whole with one line, and nothing changes.
TEST_F(remote_config, BadMessagesChangeNothing) {
  const std::string good = message({{17, "Cafe"}});
  const std::vector<std::string> bad = {
      good.substr(0, good.size() - 1),  // cut short
      frame_builder(kClassData, kTypeRemoteConfig).field(17, "Cafe").finish(),  // no target
      message({{17, "Cafe"}}, "not-a-mac"),
      frame_builder(kClassData, kTypeRemoteKick).field(12, own_).field(17, "Cafe").finish(),
      message({{17, std::string(33, 's')}}),
      message({{17, "Ca\x01" "fe"}}),
      message({{18, "guest;reboot"}}),
      message({{19, "yes"}}),
      message({{21, "short"}}),
      message({{21, std::string(64, 'g')}}),  // 64 characters that are not hex
      message({{21, "key with\ttab"}}),
      message({{22, "6;reboot"}}),
      message({{22, std::string(200, '1')}}),  // longer than a value is kept
      message({{34, "1 ;"}}),
      message({{36, "12a"}}),
      message({{28, "192.0.2"}}),
      message({{38, "8.8.8.8;x"}}),
      message({{40, "2"}}),
      message({{48, "a.example\r\nb.example\n"}}),
      message({{26, "1\n"}}),
      message({{17, "Cafe"}, {36, "-5"}}),  // one bad field refuses the good one with it
  };
  const auto before = files();
  for (const std::string& frame : bad) {
    log_capture logs;
    g_settings_received = 7;
    apply_remote_config(frame);
    EXPECT_TRUE(logs.has("remote configuration dropped")) << for_log(frame);
    EXPECT_FALSE(logs.has("key with")) << "a refused key is not logged";
    EXPECT_EQ(g_settings_received, 7) << for_log(frame);
  }
  EXPECT_TRUE(runner_.commands().empty());
  EXPECT_EQ(files(), before);
}

}  // namespace
