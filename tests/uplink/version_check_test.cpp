#include "uplink/version_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/log.h"
#include "recording_runner.h"

namespace {

using namespace std::string_literals;

TEST(VersionCompare, Table) {
  const std::string long_nines(40, '9');
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"1.0.22", "1.0.22", 0},
      {"1.0.22", "1.0.3", 1},  // components compare as numbers
      {"2", "1.9.9", 1},
      {"1.0", "1.0.1", -1},       // shorter, missing component is 0
      {"1.0.22.1", "1.0.22", 1},  // longer
      {"1.0", "1.0.0", 0},
      {"1.0.", "1.0", 0},  // trailing dot
      {"1.10", "1.9", 1},  // two-digit part
      {"1.0.22", "1.0.23", -1},
      {"1.0.22", "1.1", -1},
      {"1..2", "1.0.2", 0},  // empty component is 0
      {"1.0.22", "", 1},     // the empty "nothing published" text
      {"", "", 0},
      {"1.a", "1.9", 1},   // a non-digit adds its code difference: 'a' - '0' = 49
      {"1.-", "1.0", -1},  // '-' - '0' = -3
      {"1." + long_nines, "1." + long_nines + "9", 0},  // both saturate, no overflow
      {long_nines, "2", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(version_compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(VersionText, DottedDecimalOnly) {
  for (const std::string good : {"1", "1.0.23", "10.200.3.4", "0.0"})
    EXPECT_TRUE(is_version_text(good)) << good;
  EXPECT_TRUE(is_version_text(std::string(31, '1')));

  for (const std::string& bad :
       {""s, "."s, "1."s, ".1"s, "1..2"s, "1.0a"s, " 1.0"s, "1.0\n"s, "1.0\r"s, "1.0;reboot"s,
        "$(reboot)"s, "../../etc/passwd"s, "1.0\0"s, "<html>"s, std::string(32, '1')})
    EXPECT_FALSE(is_version_text(bad)) << bad;
}

class FetchLatest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uplink-version-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    copy_ = dir_ / "latest_zelkora_ver.txt";
    std::ofstream(copy_) << "1.0.20";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string copy_text() const {
    std::ifstream in(copy_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::filesystem::path copy_;
};

TEST_F(FetchLatest, VersionLineIsReturnedAndCopied) {
  for (const std::string answer : {"1.0.23\n", "1.0.23", "1.0.23\r\n", "1.0.23\nsecond line\n"}) {
    recording_runner r;
    r.answer("wget", answer);
    EXPECT_EQ(fetch_latest_fw_version(copy_.string()), "1.0.23") << answer;
    EXPECT_EQ(copy_text(), "1.0.23");
    EXPECT_EQ(r.commands(),
              std::vector<std::string>{
                  "wget -q -T 2 -O - "
                  "'https://update.varnholt.net/download/zelkora/latest_zelkora_ver.txt'"});
  }
}

TEST_F(FetchLatest, EmptyLineMeansNothingPublished) {
  recording_runner r;
  r.answer("wget", "\n");
  auto latest = fetch_latest_fw_version(copy_.string());
  ASSERT_EQ(latest, "");
  EXPECT_EQ(copy_text(), "");
  EXPECT_EQ(version_compare("1.0.22", *latest), 1);  // no update
}

TEST_F(FetchLatest, NoAnswerOrGarbageKeepsTheCopy) {
  const struct {
    const char* name;
    std::optional<std::string> answer;
  } cases[] = {
      {"wget not started", std::nullopt},
      {"nothing printed", ""},
      {"html page", "<html><body>404</body></html>\n"},
      {"shell text", "1.0.23; reboot\n"},
      {"path", "../../../etc/shadow\n"},
      {"NUL first",
       "\0"
       "1.0.23\n"s},
      {"too long", std::string(32, '1') + "\n"},
      {"blank before", " 1.0.23\n"},
  };
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("wget", c.answer);
    EXPECT_EQ(fetch_latest_fw_version(copy_.string()), std::nullopt) << c.name;
    EXPECT_EQ(copy_text(), "1.0.20") << c.name;
  }
}

TEST_F(FetchLatest, UnwritableCopyStillGivesTheVersion) {
  set_log_sink([](int, const std::string&) {});  // the failed write is logged, not to the host
  recording_runner r;
  r.answer("wget", "1.0.23\n");
  EXPECT_EQ(fetch_latest_fw_version((dir_ / "missing" / "latest.txt").string()), "1.0.23");
  set_log_sink(nullptr);
}

}  // namespace
