/*
 * Checks how bytes read from a pipe are cut into records and what a lease or station record then
 * does to client sessions. The fifo_records tests feed the cutter by hand, while the
 * station_watcher tests pass finished records to the handlers and judge them by the commands run,
 * the hooks called and the client record left behind. The last test joins both halves by sending
 * bytes through a real pipe. The client table, the hooks and the cluster mode are globals, so the
 * fixture sets them before each test and clears the hooks and mode afterwards.
 */
#include "clients/station_fifos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client_rules_listing.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/session_report.h"
#include "core/globals.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "rule_lines.h"

namespace {

using records = std::vector<std::string>;

TEST(fifo_records, CutsAtRecordEndsAndKeepsAPartialRecord) {
  struct row {
    std::vector<std::string> reads;  // one feed each, then a flush
    records expected;
  };
  // Built by count because a string made from the literal "\0" would stop at the terminator and be
  // empty.
  const std::string nul(1, '\0');
  // The last two rows fix the length limit: 79 characters still come through whole, while 200 are
  // dropped without harming the record behind them.
  const row rows[] = {
      {{"|A|1|" + nul + "|B|2|" + nul + "|C|3|" + nul}, {"|A|1|", "|B|2|", "|C|3|"}},
      {{"|A|1", "|" + nul + "|B", "|2|" + nul}, {"|A|1|", "|B|2|"}},  // cut by the read size
      {{"|aa|\n|bb|\n"}, {"|aa|", "|bb|"}},
      {{"|aa|"}, {"|aa|"}},  // no end mark: the pipe's end ends it
      {{nul + nul + "\n"}, {}},
      {{std::string(200, 'x') + nul + "|A|1|" + nul}, {"|A|1|"}},  // too long: skipped whole
      {{std::string(79, 'y') + nul}, {std::string(79, 'y')}},
  };
  for (const auto& r : rows) {
    log_capture log;
    fifo_records cut;
    records got;
    for (const auto& bytes : r.reads)
      for (auto& rec : cut.feed(bytes)) got.push_back(rec);
    // Only the flush can deliver a record that has no end mark, as in the "|aa|" row.
    if (auto last = cut.flush()) got.push_back(*last);
    EXPECT_EQ(got, r.expected) << r.reads[0];
  }
}

TEST(fifo_records, OverlongRecordIsLoggedOnce) {
  log_capture log;
  fifo_records cut;
  // Neither the feed nor the flush may hand out a piece of the 500 characters.
  EXPECT_TRUE(cut.feed(std::string(500, 'z')).empty());
  EXPECT_FALSE(cut.flush());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has("record of more than 79 characters")) << log.lines()[0].second;
}

class station_watcher : public ::testing::Test {
 protected:
  // Static so that the captureless lambdas installed in SetUp can reach them; they therefore
  // outlive a test and must be cleared for the next.
  static inline std::vector<std::string> seen_;
  static inline std::vector<std::pair<std::string, std::uint32_t>> stops_;

  void SetUp() override {
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {};
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("10.200.0.11", "0xb", "0x4269", "0xb", "0x4269");
    client_table_add("10.200.0.12", "0xc", "0x426a", "0xc", "0x426a");
    seen_.clear();
    stops_.clear();
    g_cluster_events.device_seen = [](std::string_view mac, std::uint64_t) {
      seen_.emplace_back(mac);
    };
    g_session_report.stop = [](const client_record& r, std::uint32_t cause) {
      stops_.emplace_back(r.user, cause);
      return true;
    };
    g_cluster_mode = 1;
  }
  void TearDown() override {
    g_cluster_mode = 0;
    g_cluster_events = {};
    g_session_report = {};
  }
  static void login(const char* user, const char* address, const char* mac) {
    client_session_start(user, address, address, mac, "1024kbit", "512kbit", 0, 0, 0, 0, "", 0, 1);
  }
  static const client_record& record(const char* address) { return *client_table_find_ip(address); }
  static bool removes(const recording_runner& rr, const std::string& address) {
    for (const auto& line : rule_lines(rr))
      if (line.starts_with("iptables -t nat -D HS_PRE_") &&
          line.find(" -s " + address + " ") != std::string::npos)
        return true;
    return false;
  }
};

TEST_F(station_watcher, LeaseToAnotherDeviceEndsTheSessionAndClosesItsAccounting) {
  login("alice", "10.200.0.10", "AA-BB-CC-DD-EE-10");
  recording_runner rr;
  // Must be in place before the lease is handled, so that the listing shows rules for the address
  // whose removal is expected.
  rr.answer("iptables-save", client_rules_listing({{"10.200.0.10", "0x4268", "0xa"}}));
  handle_lease_record("|AA-BB-CC-DD-EE-99|10.200.0.10|1767052800000|");
  EXPECT_EQ(record("10.200.0.10").active, 0);
  EXPECT_TRUE(removes(rr, "10.200.0.10"));
  // Comparing the whole list also proves that the stop was reported just once.
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::uint32_t>>{{"alice", 2}}));
}

TEST_F(station_watcher, LeasesThatEndNothing) {
  login("alice", "10.200.0.10", "AA-BB-CC-DD-EE-10");
  recording_runner rr;
  log_capture log;
  for (const char* lease : {
           "|AA-BB-CC-DD-EE-10|10.200.0.10|1767052800000|",  // renewal by the same device
           "|AA-BB-CC-DD-EE-99|0.0.0.0|1767052800000|",      // an INFORM
           "|AA-BB-CC-DD-EE-99|10.200.9.9|1767052800000|",   // an address without a record
       })
    handle_lease_record(lease);
  EXPECT_TRUE(rr.commands().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(record("10.200.0.10").active, 1);
  EXPECT_TRUE(stops_.empty());
}

TEST_F(station_watcher, MalformedRecordsAreSkippedWithALogLine) {
  login("alice", "10.200.0.10", "AA-BB-CC-DD-EE-10");
  recording_runner rr;
  for (const char* bad : {"AA-BB-CC-DD-EE-99|10.200.0.10|1|", "|AA-BB-CC-DD-EE-99|10.200.0.10|1",
                          "|AA-BB-CC-DD-EE-99|", "|AA-BB-CC-DD-EE-99|10.200.0.10;reboot|1|",
                          "|$(reboot)xxxxxxxxxx|10.200.0.10|1|", "||", "|"}) {
    // A new capture for each record, so a line logged for an earlier one cannot satisfy the check.
    log_capture log;
    handle_lease_record(bad);
    EXPECT_TRUE(log.has("lease record")) << bad;
  }
  for (const char* bad : {"AA-BB-CC-DD-EE-99|", "|AA-BB-CC-DD-EE-99", "|AA-BB-CC-DD-EE-9|",
                          "|$(reboot)xxxxxxxxxx|", "||", "|"}) {
    log_capture log;
    handle_station_record(bad);
    EXPECT_TRUE(log.has("station record")) << bad;
  }
  // Covers the records with shell text too: no command at all may come from a malformed record.
  EXPECT_TRUE(rr.commands().empty());
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(record("10.200.0.10").active, 1);
}

TEST_F(station_watcher, StationRecordReadmitsOnlyASessionKnownByItsMac) {
  login("alice", "10.200.0.10", "AA-BB-CC-DD-EE-10");
  client_session_start_mac("bob", "10.200.0.11", "AA-BB-CC-DD-EE-11", "2048kbit", "1024kbit", 0, 0,
                           0, 0, "");
  ASSERT_EQ(record("10.200.0.11").session_address, kNoAddress);
  recording_runner rr;
  handle_station_record("|AA-BB-CC-DD-EE-10|");
  // Alice's session was started with an address, so her record is reported as seen but changes no
  // rule.
  EXPECT_TRUE(rr.commands().empty());
  handle_station_record("|AA-BB-CC-DD-EE-11|");
  const auto lines = rule_lines(rr);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.11 -j ACCEPT"),
            lines.end());
  EXPECT_EQ(seen_, (std::vector<std::string>{"AA-BB-CC-DD-EE-10", "AA-BB-CC-DD-EE-11"}));
  // Readmission opens the firewall but leaves the session without an address of its own.
  EXPECT_EQ(record("10.200.0.11").session_address, kNoAddress);
  EXPECT_EQ(record("10.200.0.11").active, 1);
}

// Non-blocking, so that reading an emptied pipe returns at once instead of hanging the test. If
// pipe2 fails, both ends stay -1 and the first put reports it.
struct pipe_ends {
  int read = -1, write = -1;
  pipe_ends() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~pipe_ends() {
    close(read);
    close(write);
  }
  void put(const std::string& bytes) const {
    ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

// A plain function has no captures, so it collects into a global that the test clears before each
// pass.
std::vector<std::string> g_handled;
void remember(std::string_view record) { g_handled.emplace_back(record); }

TEST_F(station_watcher, OnePassHandlesEveryRecordWaitingInThePipe) {
  pipe_ends p;
  const std::string nul(1, '\0');
  std::string many;
  records expected;
  // Each record is 45 characters plus its NUL, so 40 of them make 1840 bytes; starting at 10 keeps
  // every number at two digits.
  for (int i = 0; i < 40; ++i) {  // more than one read's worth
    const std::string r = "|AA-BB-CC-DD-EE-" + std::to_string(10 + i) + "|10.200.0." +
                          std::to_string(10 + i) + "|1767052800000|";
    many += r + nul;
    expected.push_back(r);
  }
  p.put(many);
  fifo_records pending;
  g_handled.clear();
  station_fifo_pass(p.read, pending, remember);
  EXPECT_EQ(g_handled, expected);

  g_cluster_mode = 0;  // outside cluster mode the pipe is drained all the same
  p.put("|AA-BB-CC-DD-EE-10|10.200.0.10|1|" + nul);
  g_handled.clear();
  station_fifo_pass(p.read, pending, remember);
  EXPECT_TRUE(g_handled.empty());
  char c;
  // The write end is still open, so -1 means that the pipe is empty; leftover bytes would make
  // this return 1.
  EXPECT_EQ(read(p.read, &c, 1), -1);
  station_fifo_pass(-1, pending, remember);  // a pipe that is not open is skipped
}

}  // namespace
