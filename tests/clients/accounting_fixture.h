// A client table with a few addresses, counter listings the test sets, a clock the test moves,
// and the session reports a pass sends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "clients/accounting.h"
#include "clients/client_table.h"
#include "clients/counter_listing.h"
#include "clients/session_report.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/strutil.h"
#include "log_lines.h"
#include "recording_runner.h"
#include "rule_lines.h"

// Listing rows of the counting rules: address -> bytes, in listing order.
using counter_rows = std::vector<std::pair<std::string, std::uint64_t>>;

inline std::string counter_listing_text(const counter_rows& rows, counter_column column) {
  std::string out = column == counter_column::destination
                        ? "Chain POSTROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
                        : "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n";
  out +=
      "    pkts      bytes target     prot opt in     out     source               "
      "destination         \n";
  for (const auto& [address, bytes] : rows) {
    const char* src = column == counter_column::source ? address.c_str() : "0.0.0.0/0";
    const char* dst = column == counter_column::destination ? address.c_str() : "0.0.0.0/0";
    out += strfmt("%8llu %8llu MARK       all  --  *      *       %-20s %-20s MARK set 0xa\n",
                  static_cast<unsigned long long>(bytes / 100 + 1),
                  static_cast<unsigned long long>(bytes), src, dst);
  }
  return out;
}

// Answers the two counter listings from `down` and `up`; nullopt stands for a listing that
// cannot be started.
class counter_runner : public recording_runner {
 public:
  std::optional<counter_rows> down = counter_rows{};
  std::optional<counter_rows> up = counter_rows{};
  std::optional<std::string> read_output(const std::string& command) override {
    if (command == kDownloadCounterCommand || command == kUploadCounterCommand) {
      recording_runner::read_output(command);
      bool is_down = command == kDownloadCounterCommand;
      const auto& rows = is_down ? down : up;
      if (!rows) return std::nullopt;
      return counter_listing_text(*rows,
                                  is_down ? counter_column::destination : counter_column::source);
    }
    return recording_runner::read_output(command);
  }
  int listing_reads() const {
    int n = 0;
    for (const auto& c : commands())
      if (c == kDownloadCounterCommand || c == kUploadCounterCommand) ++n;
    return n;
  }
};

struct sent_report {
  std::string kind;  // "interim" or "stop"
  std::string address;
  std::uint32_t cause;
  std::uint64_t download_total;
  std::uint64_t upload_total;
};

inline std::vector<sent_report>& sent_reports() {
  static std::vector<sent_report> sent;
  return sent;
}
inline bool& reports_fail() {
  static bool fail = false;
  return fail;
}
inline std::int64_t& fake_clock_s() {
  static std::int64_t now = 1000;
  return now;
}

struct accounting_fixture : ::testing::Test {
  hs_config cfg = config_defaults();
  counter_runner rr;
  log_capture logs;
  std::string backup_path;
  std::optional<accounting_pass> pass;

  void SetUp() override {
    g_config = &cfg;
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {"wlan0"};
    g_idle_timeout = 900;
    clock_now();
    client_table_reset();
    for (int i = 10; i < 16; ++i)
      client_table_add("10.200.0." + std::to_string(i), strfmt("%#x", i), strfmt("%#x", 17000 + i),
                       strfmt("%#x", i), strfmt("%#x", 17000 + i));
    sent_reports().clear();
    reports_fail() = false;
    g_session_report.interim = [](const client_record& r) {
      if (reports_fail()) return false;
      sent_reports().push_back({"interim", r.address, 0, r.download_total, r.upload_total});
      return true;
    };
    g_session_report.stop = [](const client_record& r, std::uint32_t cause) {
      if (reports_fail()) return false;
      sent_reports().push_back({"stop", r.address, cause, r.download_total, r.upload_total});
      return true;
    };
    char dir[] = "/tmp/accounting_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    backup_path = std::string(dir) + "/backup_users.txt";
    fake_clock_s() = 1000;
    pass.emplace(accounting_pass::settings{backup_path, [] { return fake_clock_s(); }});
  }
  void TearDown() override {
    g_session_report = {};
    std::remove(backup_path.c_str());
    rmdir(backup_path.substr(0, backup_path.rfind('/')).c_str());
  }

  client_record* start(const std::string& address, std::int32_t time_left, std::uint64_t quota,
                       const char* down_text = "8192kbit", const char* up_text = "2048kbit") {
    return client_session_start("user" + address.substr(9), address, address,
                                "AA-BB-CC-00-00-" + address.substr(9), down_text, up_text, 0, 0,
                                time_left, quota, "Linux", 0, 1);
  }
  // One pass a second later on the pass's clock.
  void second(int send_interims = 1) {
    ++fake_clock_s();
    pass->run(send_interims);
  }
  std::vector<sent_report> stops() const {
    std::vector<sent_report> out;
    for (const auto& s : sent_reports())
      if (s.kind == "stop") out.push_back(s);
    return out;
  }
};
