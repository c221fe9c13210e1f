#include "daemon/timer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/status.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

// Records which duty ran on which pass.
struct recording_duties : timer_duties {
  int pass = 0;
  std::vector<std::pair<int, std::string>> calls;
  std::optional<long> uptime = 100;
  std::optional<std::string> latest = std::string("1.0.22");
  bool running = true;
  bool online = false;
  bool sent = false;
  bool alarm = false;
  bool clock_set = true;
  bool wan_appeared = false;

  void note(const std::string& what) { calls.emplace_back(pass, what); }
  void refresh_clock() override {}
  std::optional<long> uptime_s() override { return uptime; }
  std::optional<std::string> latest_version() override {
    note("version check");
    return latest;
  }
  bool hotspot_running() override { return running; }
  void account(int send_interims) override { note("account " + std::to_string(send_interims)); }
  void refresh_counts() override { note("counts"); }
  void refresh_snapshot() override { note("snapshot"); }
  void stop_hotspot() override { note("stop hotspot"); }
  void end_daemon(int status) override { note("end " + std::to_string(status)); }
  bool set_clock_from_controller() override {
    note("set clock");
    return clock_set;
  }
  bool wan_address_appeared() override { return wan_appeared; }
  void retry_controller_link() override { note("link retry"); }
  bool radius_online() override { return online; }
  void radius_clear_online() override {
    online = false;
    note("clear online");
  }
  bool acct_on_sent() override { return sent; }
  void mark_acct_on_sent() override { sent = true; }
  void send_acct_on(int probe) override { note("acct on " + std::to_string(probe)); }
  void set_radius_status(bool on) override { note(on ? "status Online" : "status Offline"); }
  bool radius_alarm() override { return alarm; }
  void flush_radius_queue() override {
    alarm = false;
    note("flush");
  }

  // Passes numbered from 1.
  void run(timer_state& st, int passes) {
    for (int i = 0; i < passes; ++i) {
      ++pass;
      timer_pass(st, *this);
    }
  }
  // What ran on one pass, in order.
  std::vector<std::string> on_pass(int p) const {
    std::vector<std::string> out;
    for (const auto& [q, w] : calls)
      if (q == p) out.push_back(w);
    return out;
  }
  std::vector<int> passes_of(const std::string& what) const {
    std::vector<int> out;
    for (const auto& [p, w] : calls)
      if (w == what) out.push_back(p);
    return out;
  }
};

struct timer : ::testing::Test {
  hs_config cfg = config_defaults();
  recording_duties d;
  timer_state st;
  void SetUp() override {
    cfg.auto_update = 0;
    g_config = &cfg;
    g_refresh_window = 0;
    status_update([](status_cache& s) { s.update_available = 0; });
  }
};

TEST_F(timer, AccountsEveryPassWhileTheHotspotRunsAndSendsOneAccountingOn) {
  d.run(st, 3);
  d.running = false;
  d.run(st, 2);
  EXPECT_EQ(d.passes_of("account 1"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.passes_of("acct on 0"), (std::vector<int>{1}));
  // Without the console open, no refresh and no probe; the RADIUS state is still kept.
  d.run(st, 70);
  EXPECT_TRUE(d.passes_of("counts").empty());
  EXPECT_TRUE(d.passes_of("snapshot").empty());
  EXPECT_TRUE(d.passes_of("acct on 1").empty());
  EXPECT_EQ(d.passes_of("status Offline"), (std::vector<int>{34, 67}));
}

TEST_F(timer, NoAccountingOnWhenAnAnswerWasAlreadySeen) {
  d.online = true;
  d.run(st, 2);
  EXPECT_TRUE(d.passes_of("acct on 0").empty());
}

TEST_F(timer, RefreshWindowDrivesTheSubCycle) {
  g_refresh_window = 1;  // the console asked for the uptime before pass 1
  d.run(st, 80);
  // The sub-cycle value is 0 on pass 1, then 1..33: counts on values 5..30, the snapshot and
  // the probe on 33. The window opened with 1 closes on the 60th pass.
  EXPECT_EQ(d.passes_of("counts"), (std::vector<int>{6, 11, 16, 21, 26, 31, 39, 44, 49, 54, 59}));
  EXPECT_EQ(d.passes_of("snapshot"), (std::vector<int>{34}));
  EXPECT_EQ(d.passes_of("acct on 1"), (std::vector<int>{34}));
  EXPECT_EQ(g_refresh_window.load(), 0);
}

TEST_F(timer, UpdateChecksCountPassesAndFollowAutoUpdate) {
  struct {
    const char* what;
    long uptime;
    int auto_update;
    const char* latest;
    std::vector<int> checks;
    std::vector<int> ends;
    int update_available;
  } cases[] = {
      {"soon after boot, newer, auto update", 100, 1, "1.0.23", {301}, {301}, 0},
      {"long up: first check at 7201", 600, 1, "1.0.23", {7201}, {7201}, 0},
      {"newer without auto update", 100, 0, "1.0.23", {301, 7201, 14401}, {}, 1},
      {"same version", 100, 1, "1.0.22", {301, 7201, 14401}, {}, 0},
  };
  for (const auto& c : cases) {
    recording_duties rd;
    timer_state ts;
    rd.uptime = c.uptime;
    rd.latest = c.latest;
    cfg.auto_update = c.auto_update;
    rd.run(ts, 14401 + 5);
    // An end stops the loop in the daemon; here passes go on, so count only the first.
    auto checks = rd.passes_of("version check");
    if (!c.ends.empty()) checks.resize(1);
    EXPECT_EQ(checks, c.checks) << c.what;
    auto ends = rd.passes_of("end 0");
    if (!ends.empty()) ends.resize(1);
    EXPECT_EQ(ends, c.ends) << c.what;
    if (!c.ends.empty()) {
      EXPECT_EQ(rd.passes_of("stop hotspot").front(), c.ends.front()) << c.what;
    }
    EXPECT_EQ(status_get().update_available, c.update_available) << c.what;
  }
}

TEST_F(timer, TheFirstUpdateCheckComesOnTheConfiguredPass) {
  cfg.first_update_check_tick = 5;
  d.latest = "1.0.23";
  d.run(st, 7201);
  EXPECT_EQ(d.passes_of("version check"), (std::vector<int>{6, 7201}));
  EXPECT_EQ(status_get().update_available, 1);
}

TEST_F(timer, AFailedVersionFetchChangesNothing) {
  status_update([](status_cache& s) { s.update_available = 1; });
  d.latest = std::nullopt;
  d.run(st, 302);
  EXPECT_EQ(d.passes_of("version check"), (std::vector<int>{301}));
  EXPECT_EQ(status_get().update_available, 1);
}

TEST_F(timer, TheClockIsSetFromTheControllerBeforeEachLaterUpdateCheck) {
  d.uptime = 600;  // no early check
  d.run(st, 14401 + 5);
  EXPECT_EQ(d.passes_of("set clock"), (std::vector<int>{7201, 14401}));
  EXPECT_EQ(d.on_pass(7201), (std::vector<std::string>{"set clock", "version check", "account 1"}));

  struct {
    bool set;
    int priority;
    const char* line;
  } cases[] = {{true, kLogInfo, "Vcontroller.Info: 0: Successful set UTC Time"},
               {false, kLogError, "Vcontroller.Info: 0: Fail set UTC Time"}};
  for (const auto& c : cases) {
    log_capture logs;
    recording_duties rd;
    timer_state ts{kUpdateCheckTickB, 0};  // the tick is where the cycle wraps
    rd.clock_set = c.set;
    rd.sent = true;
    rd.run(ts, 1);
    EXPECT_EQ(rd.on_pass(1), (std::vector<std::string>{"set clock", "version check", "account 1"}));
    EXPECT_TRUE(logs.has(c.priority, c.line)) << c.line;
    EXPECT_EQ(ts.tick, 1);
  }
}

TEST_F(timer, TheDaemonsOwnClockSetterAsksTheConfiguredControllerHost) {
  // Only the clock duty is the daemon's own; its commands go to a recording runner, never to
  // this machine's clock.
  struct clock_only : recording_duties {
    bool set_clock_from_controller() override { return timer_duties::set_clock_from_controller(); }
  } rd;
  cfg.controller_addr = "controller.example.net";
  recording_runner runner;
  runner.answer("wget", "2026-12-31 12:00:00\n");
  runner.answer("date -s", "Thu Dec 31 12:00:00 UTC 2026\n");
  log_capture logs;
  timer_state ts{kUpdateCheckTickA, 0};
  rd.run(ts, 1);
  EXPECT_EQ(runner.commands(),
            (std::vector<std::string>{
                "wget -q -T 3 -O - 'http://controller.example.net:8888/ap/utctime'",
                "date -s '2026-12-31 12:00:00' 2>&1"}));
  EXPECT_TRUE(logs.has(kLogInfo, "Successful set UTC Time"));
}

TEST_F(timer, AWanAddressThatAppearedAfterStartUpEndsTheDaemon) {
  struct {
    const char* what;
    bool appeared;
    bool running;
    std::vector<std::string> on_sub_tick_30;
  } cases[] = {
      {"appeared, hotspot up", true, true, {"account 1", "stop hotspot", "end 0"}},
      {"appeared, hotspot down", true, false, {"end 0"}},
      {"still none", false, true, {"account 1"}},
  };
  for (const auto& c : cases) {
    log_capture logs;
    recording_duties rd;
    timer_state ts{100, kWanCheckSubTick - 1};
    rd.wan_appeared = c.appeared;
    rd.running = c.running;
    rd.run(ts, 2);  // the second pass sees sub-tick 30
    EXPECT_TRUE(rd.passes_of("end 0").empty() || rd.passes_of("end 0") == std::vector<int>{2})
        << c.what;
    EXPECT_EQ(rd.on_pass(2), c.on_sub_tick_30) << c.what;
    EXPECT_EQ(logs.has(kLogError, "VarnholtInf: 0: if(tmp_wanip != NULL)"), c.appeared) << c.what;
  }
  // The check comes on every sub-cycle's tick 30, not before.
  recording_duties rd;
  rd.wan_appeared = true;
  rd.run(st, 70);
  EXPECT_EQ(rd.passes_of("end 0"), (std::vector<int>{31, 64}));
}

TEST_F(timer, TheDaemonsOwnWanCheckWantsAnAddressThatWasMissingAtSetUp) {
  struct wan_only : recording_duties {
    bool wan_address_appeared() override { return timer_duties::wan_address_appeared(); }
  };
  const auto saved_ifname = g_wan_ifname;
  const int saved_started = g_vctrl_started;
  struct {
    const char* what;
    int vctrl_started;
    const char* ifname;
    const char* addresses;  // what the address listing prints
    bool ends;
  } cases[] = {
      {"an address now", 0, "eth1", "127.0.0.1\n10.200.0.1\n192.0.2.7\n", true},
      {"still only loopback and the LAN", 0, "eth1", "127.0.0.1\n10.200.0.1\n", false},
      {"link already set up", 1, "eth1", "192.0.2.7\n", false},
      {"no WAN device", 0, "", "192.0.2.7\n", false},
  };
  for (const auto& c : cases) {
    recording_runner runner;
    runner.answer("ip -4 addr show", c.addresses);
    g_vctrl_started = c.vctrl_started;
    g_wan_ifname = c.ifname;
    wan_only rd;
    timer_state ts{100, kWanCheckSubTick};
    rd.run(ts, 1);
    EXPECT_EQ(rd.passes_of("end 0"), c.ends ? std::vector<int>{1} : std::vector<int>{}) << c.what;
  }
  g_wan_ifname = saved_ifname;
  g_vctrl_started = saved_started;
}

TEST_F(timer, TheControllerLinkIsRetriedOnceASubCycle) {
  d.run(st, 70);
  EXPECT_EQ(d.passes_of("link retry"), (std::vector<int>{34, 67}));
}

TEST_F(timer, AFullRadiusQueueIsFlushedWithinAPass) {
  d.run(st, 2);
  d.alarm = true;
  d.run(st, 2);
  EXPECT_EQ(d.passes_of("flush"), (std::vector<int>{3}));
}

}  // namespace
