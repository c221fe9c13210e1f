// The configuration record from INI text and files, and the one-key editor of the file.
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/strutil.h"
#include "log_capture.h"

namespace {

// The file the platform ships.
const char* const kShippedFile =
    "[configuration]\n"
    "\n"
    "hotspot_srv_addr = http://login.varnholt.net/login ;\n"
    "gw_inteface = br-lan ;\n"
    "gw_addr = 10.200.0.1 ;\n"
    "speed_limit = 999 ;\n"
    "max_inactive_time = 900 ;\n"
    "gw_id = hotspot_1 ;\n"
    "is_service = 1 ;\n"
    "auth_encr = 0 ;\n"
    "interval = 5 ;\n"
    "autostart = 1 ;\n"
    "http_port = 80 ;\n"
    "ssl_port = 463 ;\n"
    "enc_login = 0 ;\n"
    "rad_acctport = 1813 ;\n"
    "rad_authport = 1812 ;\n"
    "rad_coaport = 3799 ;\n"
    "rad_secret = \"vorpal\" ;\n"
    "rad_server2 = 192.0.2.11 ;\n"
    "rad_server = 192.0.2.10 ;\n"
    "rad_timeout = 8000 ;\n"
    "is_radius = 1 ;\n"
    "web_folder = Default ;\n"
    "dns_server = 208.67.222.222 ;\n"
    "local_hs = 0 ;\n"
    "enabled_https_redir = 1 ;\n"
    "auto_update = 1 ;\n"
    "ip_based_auth = 0 ;\n"
    "master_slave = 0 ;\n";

std::string with_line(const std::string& line) { return "[configuration]\n" + line + "\n"; }

TEST(Config, ShippedFileAndDefaults) {
  hs_config c = parse_config_text(kShippedFile).value();
  EXPECT_EQ(c.ssl_port, 463);
  EXPECT_EQ(c.autostart, 1);
  EXPECT_EQ(c.enabled_https_redir, 1);
  EXPECT_EQ(c.dns_web_filtering, 0);
  EXPECT_EQ(c.rad_timeout, 8000);
  EXPECT_EQ(c.rad_secret, "vorpal");
  EXPECT_EQ(c.gw_id, "hotspot_1");
  EXPECT_EQ(c.controller_port, "4446");  // not in the file: built-in default
  EXPECT_EQ(c.api_show_connect, 1);
  EXPECT_EQ(c.api_net_plan_name, "Unknow Plan");
  EXPECT_EQ(c.hs_login, 0);

  hs_config d = config_defaults();
  EXPECT_EQ(d.gw_id, "ostrevia_1");
  EXPECT_EQ(d.rad_authport, 1812);
  EXPECT_EQ(d.dns_web_filter_ip, d.rad_server2);
  EXPECT_EQ(parse_config_text("").value().gw_id, "ostrevia_1");
}

struct value_case {
  const char* line;
  int api_show_connect;
  const char* api_key;
};

TEST(Config, ValuesAsTheLibraryReadsThem) {
  const value_case cases[] = {
      {"api_show_connect = ;", 0, kDefaultApiKey},  // present and empty is not the default
      {"api_show_connect =", 0, kDefaultApiKey},
      {"api_key = ;", 1, ""},
      {"API_SHOW_CONNECT = 7 ;", 7, kDefaultApiKey},  // keys without case
      {"api_show_connect = 0x10 ;", 16, kDefaultApiKey},
      {"api_show_connect = 010 ;", 8, kDefaultApiKey},
      {"api_show_connect = 12abc ;", 12, kDefaultApiKey},
      {"api_show_connect = abc ;", 1, kDefaultApiKey},  // no number: the default
      {"api_show_connect = -5 ;", -5, kDefaultApiKey},
      {"api_show_connect = 99999999999 ;", INT_MAX, kDefaultApiKey},
      {"api_show_connect = -99999999999999999999999 ;", INT_MIN, kDefaultApiKey},
      {"api_key = \"Key With ; Semi\" ;", 1, "Key With ; Semi"},
      {"api_key = 'say \"hi\"' ;", 1, "say \"hi\""},
      {"api_key = MiXeD # comment", 1, "MiXeD"},
  };
  for (const auto& c : cases) {
    hs_config r = parse_config_text(with_line(c.line)).value();
    EXPECT_EQ(r.api_show_connect, c.api_show_connect) << c.line;
    EXPECT_EQ(r.api_key, c.api_key) << c.line;
  }
}

TEST(Config, ANumericKeyWithoutANumberKeepsItsDefaultAndSaysWhich) {
  log_capture logs;
  hs_config c = parse_config_text(std::string(kShippedFile) + "autostart = yes ;\n").value();
  EXPECT_EQ(c.autostart, config_defaults().autostart);
  EXPECT_TRUE(logs.has("autostart = \"yes\" is not a number"));
}

TEST(Config, ALineTooLongForTheReaderIsSkippedAlone) {
  log_capture logs;
  const std::string text = "[configuration]\napi_key = " + std::string(5000, 'k') +
                           " ;\ngw_id = after_the_long_line ;\n";
  hs_config c = parse_config_text(text).value();
  EXPECT_EQ(c.gw_id, "after_the_long_line");
  EXPECT_EQ(c.api_key, kDefaultApiKey);
  EXPECT_TRUE(logs.has("line 2 is longer than"));
}

TEST(Config, TheDnsFilterLineTakesOnlyAnAddress) {
  hs_config c = config_defaults();
  const std::string fallback = "#server=" + c.dns_web_filter_ip + "\n";
  EXPECT_EQ(dns_filter_server_line(c), fallback);  // filtering off
  c.dns_web_filtering = 1;
  c.dns_web_filter_ip = "192.0.2.53";
  EXPECT_EQ(dns_filter_server_line(c), "server=192.0.2.53\n");
  // A domain route or a second line would change what the DNS server does.
  for (const char* bad :
       {"/example.test/192.0.2.99", "192.0.2.53\naddress=/#/192.0.2.66", "", "dns"}) {
    log_capture logs;
    c.dns_web_filter_ip = bad;
    EXPECT_EQ(dns_filter_server_line(c), fallback) << bad;
    EXPECT_TRUE(logs.has("is not an address")) << bad;
  }
}

TEST(Config, TextTheLibraryRefusesIsReportedWithoutCrashing) {
  EXPECT_FALSE(parse_config_text(with_line("this line is garbage")).has_value());
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(::testing::TempDir()) + "config_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/varnholtconfig.ini";
    saved_ = g_config.load();
  }
  void TearDown() override {
    g_config.store(saved_);
    unlink(path_.c_str());
    EXPECT_EQ(rmdir(dir_.c_str()), 0) << "temporary file left behind";
  }
  std::string dir_, path_;
  const hs_config* saved_ = nullptr;
  log_capture capture_;
};

TEST_F(ConfigFile, LoadPublishesANewRecordAndKeepsTheOld) {
  write_text_file(path_, kShippedFile);
  const hs_config* before = g_config.load();
  ASSERT_TRUE(load_config(path_));
  const hs_config* after = g_config.load();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->ssl_port, 463);
  EXPECT_FALSE(before->gw_id.empty());  // the replaced record stays readable
}

TEST_F(ConfigFile, UnreadableOrGarbledFileKeepsTheRecordInForce) {
  write_text_file(path_, kShippedFile);
  ASSERT_TRUE(load_config(path_));
  const hs_config* in_force = g_config.load();
  write_text_file(path_, "[configuration]\nnot a setting\n");
  const std::string paths[] = {dir_ + "/missing.ini", path_};
  for (const auto& p : paths) {
    EXPECT_FALSE(load_config(p)) << p;
    EXPECT_EQ(g_config.load(), in_force);
    EXPECT_TRUE(capture_.has(p)) << p;
    EXPECT_EQ(capture_.lines().back().first, kLogError);
  }
}

TEST_F(ConfigFile, SetValueRewritesOneLineAndReadsBackTheSame) {
  const std::string before =
      "; hand-written header\n"
      "[configuration]\n"
      "\n"
      "hotspot_srv_addr = http://hotspot.zelkora.com/login ;\n"
      "  Rad_Secret=old   # spaced oddly\n"
      "gw_id = hotspot_1 ;\n"
      "\n"
      "[other]\n"
      "api_key = untouched ;\n";
  const char* values[] = {"plain", "with blanks", "semi;colon", "hash#tag", "say \"hi\"", "it's",
                          "",      " padded ",    "UPPER",      "a=b"};
  for (const char* value : values) {
    write_text_file(path_, before);
    ASSERT_TRUE(config_file_set_value(path_, "rad_secret", value)) << value;
    hs_config c = parse_config_text(read_file(path_).value()).value();
    EXPECT_EQ(c.rad_secret, value);
    EXPECT_EQ(c.gw_id, "hotspot_1");
    std::string after = read_file(path_).value();
    // Every other line is kept byte for byte.
    std::size_t cut = before.find("  Rad_Secret");
    std::size_t rest = before.find("gw_id");
    EXPECT_EQ(after.substr(0, cut), before.substr(0, cut));
    EXPECT_TRUE(after.ends_with(before.substr(rest))) << after;
  }
  write_text_file(path_, before);
  ASSERT_TRUE(config_file_set_value(path_, "hotspot_srv_addr", kDefaultLoginUrl));
  EXPECT_EQ(parse_config_text(read_file(path_).value()).value().hotspot_srv_addr, kDefaultLoginUrl);
}

TEST_F(ConfigFile, SetValueAddsAMissingKeyToTheSection) {
  write_text_file(path_, "[configuration]\ngw_id = x ;\n\n[other]\napi_key = o ;\n");
  ASSERT_TRUE(config_file_set_value(path_, "api_key", "new"));
  EXPECT_EQ(read_file(path_),
            "[configuration]\ngw_id = x ;\napi_key = new ;\n\n[other]\napi_key = o ;\n");
  EXPECT_EQ(parse_config_text(read_file(path_).value()).value().api_key, "new");

  write_text_file(path_, "; no section yet");  // readable by everyone
  ASSERT_TRUE(config_file_set_value(path_, "autostart", "1"));
  EXPECT_EQ(read_file(path_), "; no section yet\n[configuration]\nautostart = 1 ;\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds the RADIUS secret";
}

TEST_F(ConfigFile, SetValueRefusesWhatCannotReadBack) {
  const std::string before = "[configuration]\nrad_secret = keep ;\n";
  write_text_file(path_, before);
  const std::pair<const char*, std::string> refused[] = {
      {"rad_secret", "two\nlines"},
      {"rad_secret", "cr\rhere"},
      {"rad_secret", "both ' and \""},
      {"rad_secret", std::string(1100, 'x')},
      {"", "v"},
      {"rad secret", "v"},
      {"rad_secret]\n[x", "v"},
  };
  for (const auto& [key, value] : refused) {
    EXPECT_FALSE(config_file_set_value(path_, key, value)) << key << "=" << value;
    EXPECT_EQ(read_file(path_), before);
  }
  EXPECT_FALSE(config_file_set_value(dir_ + "/missing.ini", "gw_id", "x"));
  EXPECT_FALSE(file_exists(dir_ + "/missing.ini"));
}

}  // namespace
