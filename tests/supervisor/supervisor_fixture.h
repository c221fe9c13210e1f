// A temporary directory for the supervisor's files, recorded sleeps and captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/strutil.h"
#include "recording_runner.h"
#include "supervisor/supervisor.h"

inline std::vector<int>& recorded_sleeps() {
  static std::vector<int> sleeps;
  return sleeps;
}

inline std::vector<std::string>& recorded_log() {
  static std::vector<std::string> lines;
  return lines;
}

class supervisor_test : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/vwatch_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ctx_.config_file = dir_ + "/varnholtconfig.ini";
    ctx_.dnsmasq_conf = dir_ + "/dnsmasq.conf";
    ctx_.dnsmasq_rewrite = dir_ + "/replace.tmp";
    ctx_.latest_version = dir_ + "/latest_zelkora_ver.txt";
    ctx_.url_template = dir_ + "/sysupgrade_file.txt";
    ctx_.board_name = dir_ + "/board_name";
    ctx_.image = dir_ + "/firmware.img";
    ctx_.digest = dir_ + "/firmware.md5";
    ctx_.sleep_s = [](int s) { recorded_sleeps().push_back(s); };
    recorded_sleeps().clear();
    recorded_log().clear();
    set_log_sink([](int priority, const std::string& text) {
      recorded_log().push_back("<" + std::to_string(priority) + ">" + text);
    });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(path, text));
  }

  std::string dir_;
  vwatch_context ctx_;
  recording_runner runner_;
};
