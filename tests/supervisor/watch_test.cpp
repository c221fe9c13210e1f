#include <string>
#include <vector>

#include "supervisor_fixture.h"

namespace {

using watch = supervisor_test;
using strings = std::vector<std::string>;

TEST_F(watch, warm_up_passes_count_then_the_process_check_starts_without_probe) {
  watch_state state;
  runner_.answer("pgrep", "4242\n");
  for (int i = 0; i < kWarmupPasses; ++i)
    EXPECT_EQ(watch_pass(state, ctx_), pass_result::go_on);
  EXPECT_TRUE(runner_.commands().empty());
  EXPECT_EQ(recorded_log(), (strings{"<6>Vwatch: 0: count = 0", "<6>Vwatch: 0: count = 1",
                                     "<6>Vwatch: 0: count = 2", "<6>Vwatch: 0: count = 3",
                                     "<6>Vwatch: 0: count = 4", "<6>Vwatch: 0: count = 5",
                                     "<6>Vwatch: 0: count = 6"}));
  // The eighth pass checks the process and, its probe counter now full, the web server.
  runner_.answer("wget", "HTTP error 404\n");
  EXPECT_EQ(watch_pass(state, ctx_), pass_result::go_on);
  EXPECT_EQ(runner_.commands(),
            (strings{"pgrep /usr/sbin/varnholt", "wget --timeout=5 http://127.0.0.1 2>&1"}));
}

TEST_F(watch, started_with_s_checks_the_process_at_once_and_probes_from_the_eighth_pass) {
  watch_state state{.startup_count = kWarmupPasses};
  runner_.answer("pgrep", "4242\n");
  runner_.answer("wget", "Connecting to 127.0.0.1:80\nHTTP error 404\n");
  for (int i = 0; i < kWarmupPasses; ++i) watch_pass(state, ctx_);
  EXPECT_EQ(runner_.commands(), strings(kWarmupPasses, "pgrep /usr/sbin/varnholt"));
  runner_.clear();
  watch_pass(state, ctx_);
  EXPECT_EQ(runner_.commands(),
            (strings{"pgrep /usr/sbin/varnholt", "wget --timeout=5 http://127.0.0.1 2>&1"}));
  EXPECT_TRUE(recorded_log().empty());
}

TEST_F(watch, a_missing_daemon_is_started_again_with_r) {
  for (const auto& pgrep : std::vector<std::optional<std::string>>{"", "\n", std::nullopt}) {
    recording_runner runner;
    runner.answer("pgrep", pgrep);
    recorded_sleeps().clear();
    recorded_log().clear();
    EXPECT_EQ(check_daemon(watch_state{}, ctx_), pass_result::daemon_restarted);
    // No latest-version file: the update has nothing to do.
    EXPECT_EQ(runner.commands(), (strings{"pgrep /usr/sbin/varnholt", "killall varnholt",
                                          "/etc/init.d/varnholt start -r >/dev/null 2>&1"}));
    EXPECT_EQ(recorded_sleeps(), (std::vector<int>{1, 15}));
    EXPECT_EQ(recorded_log(), (strings{"<6>Vwatch Info: 0: Varnholt PID: 0",
                                       "<6>Vwatch: 0: Varnholt restart done"}));
  }
}

TEST_F(watch, a_web_server_that_does_not_answer_404_gets_the_daemon_restarted) {
  struct probe_case {
    const char* name;
    std::optional<std::string> wget_output;
    bool alive;
  };
  const probe_case cases[] = {
      {"404", "Downloading 'http://127.0.0.1'\nConnecting to 127.0.0.1:80\nHTTP error 404\n", true},
      {"200", "Downloading 'http://127.0.0.1'\nindex.html 100% |****| 1k\nDownload completed\n",
       false},
      {"no answer", "Connecting to 127.0.0.1:80\nConnection timed out\n", false},
      {"other error", "HTTP error 500\n", false},
      {"wget not started", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_runner runner;
    runner.answer("pgrep", "4242\n");
    runner.answer("wget", c.wget_output);
    recorded_log().clear();
    const auto result = check_daemon(watch_state{.startup_count = 7, .probe_count = 7}, ctx_);
    if (c.alive) {
      EXPECT_EQ(result, pass_result::go_on);
      EXPECT_EQ(runner.commands().size(), 2u);
      EXPECT_TRUE(recorded_log().empty());
    } else {
      EXPECT_EQ(result, pass_result::daemon_restarted);
      EXPECT_EQ(runner.commands(),
                (strings{"pgrep /usr/sbin/varnholt", "wget --timeout=5 http://127.0.0.1 2>&1",
                         "killall varnholt", "/etc/init.d/varnholt start -r >/dev/null 2>&1"}));
      EXPECT_EQ(recorded_log(), (strings{"<6>Vwatch Info: 0: Varnholt HTTP Server not respond",
                                         "<6>Vwatch: 0: Varnholt restart done"}));
    }
  }
}

TEST_F(watch, the_logger_cuts_long_texts) {
  vwatch_log(kLogInfo, kVwatchTag, 0, 0, "%s", std::string(400, 'x').c_str());
  ASSERT_EQ(recorded_log().size(), 1u);
  EXPECT_EQ(recorded_log()[0], "<6>Vwatch: 0: " + std::string(kLogMessageMaxChars, 'x'));
}

}  // namespace
