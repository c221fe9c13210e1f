#include <string>
#include <vector>

#include "supervisor_fixture.h"

namespace {

using strings = std::vector<std::string>;

constexpr const char* kTemplate =
    "https://update.example.test/download/zelkora/%s/ath79/generic/"
    "zelkora-ath79-generic-%s-squashfs-sysupgrade.%s";
constexpr const char* kDigest = "0cc175b9c0f1b6a831c399e269772661";

class firmware_update : public supervisor_test {
 public:
  void SetUp() override {
    supervisor_test::SetUp();
    write_files();
    answer_as_a_good_update(runner_);
  }
  // An update to 1.0.23 whose every step succeeds.
  void write_files() {
    write(ctx_.latest_version, "1.0.23");
    write(ctx_.url_template, kTemplate);
    write(ctx_.board_name, "tplink,eap225-v3\n");
    std::filesystem::remove(ctx_.digest);
  }
  void answer_as_a_good_update(recording_runner& runner) const {
    runner.answer("varnholt --version", "1.0.22\n");
    runner.answer("wget", "Downloading\nfirmware.img         100% |*****|  5120k  0:00:00 ETA\n");
    runner.answer("md5sum -c", ctx_.image + ": OK\n");
  }
  std::string download(const std::string& file, const std::string& suffix) const {
    return "ulimit -f 65536; wget --timeout=20 -O '" + file +
           "' 'https://update.example.test/download/zelkora/1.0.23/ath79/generic/"
           "zelkora-ath79-generic-tplink_eap225-v3-squashfs-sysupgrade." + suffix + "' 2>&1";
  }
  std::string md5_check(const std::string& digest) const {
    return "echo '" + digest + "  " + ctx_.image + "' | md5sum -c";
  }
};

TEST_F(firmware_update, a_newer_version_with_a_matching_digest_is_flashed) {
  for (const char* digest_file : {"0cc175b9c0f1b6a831c399e269772661  zelkora.bin\n",
                                  "0CC175B9C0F1B6A831C399E269772661\n"}) {
    SCOPED_TRACE(digest_file);
    runner_.clear();
    recorded_log().clear();
    write(ctx_.digest, digest_file);
    EXPECT_EQ(firmware_auto_update(ctx_), 1);
    EXPECT_EQ(runner_.commands(),
              (strings{"/usr/sbin/varnholt --version", download(ctx_.image, "bin"),
                       download(ctx_.digest, "md5"), md5_check(kDigest),
                       "/sbin/sysupgrade -q '" + ctx_.image + "'"}));
    // Both downloads share one deadline: the second has what the first left of it.
    ASSERT_EQ(runner_.deadlines().size(), 2u);
    EXPECT_EQ(runner_.deadlines()[0], kDownloadDeadlineS);
    EXPECT_LE(runner_.deadlines()[1], kDownloadDeadlineS);
    EXPECT_GT(runner_.deadlines()[1], kDownloadDeadlineS - 5);
    EXPECT_EQ(recorded_log(),
              (strings{"<6>Vwatch: 0: firmware_link: https://update.example.test/download/zelkora/"
                       "1.0.23/ath79/generic/zelkora-ath79-generic-tplink_eap225-v3-squashfs-"
                       "sysupgrade.bin",
                       "<6>Vwatch: 0: md5_link https://update.example.test/download/zelkora/"
                       "1.0.23/ath79/generic/zelkora-ath79-generic-tplink_eap225-v3-squashfs-"
                       "sysupgrade.md5"}));
  }
}

TEST_F(firmware_update, nothing_to_do_downloads_nothing) {
  struct nothing_case {
    const char* name;
    std::optional<std::string> latest;  // nullopt: no file
  };
  const nothing_case cases[] = {{"no latest file", std::nullopt},
                                {"same version", "1.0.22"},
                                {"older version", "1.0.3\n"},
                                {"equal with a missing part", "1.0.22.0"},
                                {"nothing published", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.clear();
    std::filesystem::remove(ctx_.latest_version);
    if (c.latest) write(ctx_.latest_version, *c.latest);
    EXPECT_EQ(firmware_auto_update(ctx_), 1);
    for (const auto& command : runner_.commands()) EXPECT_EQ(command.find("wget"), std::string::npos);
  }
}

TEST_F(firmware_update, a_failed_step_flashes_nothing) {
  struct failure_case {
    const char* name;
    // Writes files and gives the answers that come before those of a good update.
    void (*arrange)(firmware_update&, recording_runner&);
    std::size_t commands_run;
  };
  const failure_case cases[] = {
      {"latest version not a version", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.latest_version, "1.0.23'; reboot; '\n");
       }, 0},
      {"latest version with a format", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.latest_version, "%s%n%s");
       }, 0},
      {"no template", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) { std::filesystem::remove(t.ctx_.url_template); }, 0},
      {"empty template", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) { t.write(t.ctx_.url_template, "\n"); }, 0},
      {"no daemon version", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) { r.answer("--version", ""); }, 1},
      {"daemon not started", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) { r.answer("--version", std::nullopt); },
       1},
      {"image download timed out", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         r.answer("firmware.img' 'https", "Connecting\nConnection timed out\n");
       }, 2},
      {"image missing on the server", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         r.answer("firmware.img' 'https", "HTTP error 404\n");
       }, 2},
      {"digest download failed", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         r.answer("firmware.md5' 'https", std::nullopt);
       }, 3},
      {"no digest file", [](firmware_update&, recording_runner&) {}, 3},
      {"digest too short", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.digest, "0cc175b9c0f1b6a831c399e26977266  x\n");
       }, 3},
      {"digest not hex", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.digest, "0cc175b9c0f1b6a831c399e26977266z\n");
       }, 3},
      {"digest of an HTML page", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.digest, "<html><body>Not found</body></html>\n");
       }, 3},
      {"digest does not match", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.digest, std::string(kDigest) + "\n");
         r.answer("md5sum -c", t.ctx_.image + ": FAILED\n");
       }, 4},
      {"md5sum not started", []([[maybe_unused]] firmware_update& t, [[maybe_unused]] recording_runner& r) {
         t.write(t.ctx_.digest, std::string(kDigest) + "\n");
         r.answer("md5sum -c", std::nullopt);
       }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_files();
    recording_runner runner;
    c.arrange(*this, runner);
    answer_as_a_good_update(runner);
    EXPECT_EQ(firmware_auto_update(ctx_), 0);
    EXPECT_EQ(runner.commands().size(), c.commands_run);
    for (const auto& command : runner.commands())
      EXPECT_NE(command.rfind(kSysupgradePath, 0), 0u) << command;
  }
}

TEST(url_template, is_filled_as_text) {
  EXPECT_EQ(fill_url_template("https://u/%s/x-%s.%s", "1.0.23", "b", "bin"),
            "https://u/1.0.23/x-b.bin");
  EXPECT_EQ(fill_url_template("https://u/%d%n/%s/%%s/%s/%s/%s", "1", "b", "md5"),
            "https://u/%d%n/1/%b/md5/%s/%s");
  EXPECT_EQ(fill_url_template("https://u/%s", "1", "b", "bin"), "https://u/1");
}

TEST(board_name, first_line_with_its_first_comma_made_an_underscore) {
  struct board_case {
    std::optional<std::string> file;
    const char* name;
  };
  const board_case cases[] = {{"tplink,eap225-v3\n", "tplink_eap225-v3"},
                              {"a,b,c", "a_b,c"},
                              {"generic", "generic"},
                              {"", "unknow"},
                              {"\n", "unknow"},
                              {std::nullopt, "unknow"}};
  const std::string path = "/tmp/vwatch_board_name_test." + std::to_string(getpid());
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(path, *c.file));
    }
    EXPECT_EQ(get_board_name(path), c.name);
  }
  std::filesystem::remove(path);
}

TEST_F(firmware_update, board_names_are_percent_encoded_in_the_url) {
  write(ctx_.board_name, "x/../y z,'q\n");
  write(ctx_.digest, std::string(kDigest) + "\n");
  EXPECT_EQ(firmware_auto_update(ctx_), 1);
  EXPECT_NE(recorded_log().at(0).find("zelkora-ath79-generic-x%2F..%2Fy%20z_%27q-squashfs"),
            std::string::npos);
}

}  // namespace
