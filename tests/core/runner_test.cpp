// The real command runner: statuses, pipes, signals and the quoting helper, against /bin/sh.
#include "core/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/strutil.h"
#include "log_capture.h"
#include "recording_runner.h"

namespace {

// Every test must leave no child behind, whatever road the runner took.
class Runner : public ::testing::Test {
 protected:
  // With pid -1 and WNOHANG, waitpid() fails with ECHILD only when the process has no child at
  // all. A result of 0 would mean one is still running, and a pid that one had ended but was never
  // waited for. errno is cleared first so that an old ECHILD cannot pass the check.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
  }
  // A new fixture is built for each test, so a message logged in one test cannot satisfy has() in
  // another.
  log_capture capture;
};

// The pid keeps two runs of the test program apart. Within one run each test must pass a name of
// its own.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

TEST_F(Runner, ExitStatusesAndSignals) {
  EXPECT_EQ(execute_command("exit 0"), 0);
  EXPECT_EQ(execute_command("exit 3"), 3);
  EXPECT_EQ(execute_command("exit 255"), 255);
  EXPECT_FALSE(capture.has("Child may have been killed."));
  // $$ is the shell's own pid, so the shell kills itself. Such an end has no exit status and is
  // reported as 1; only the log line tells it from a plain "exit 1", which is why the check above
  // wants no such line for ordinary statuses, even 255.
  EXPECT_EQ(execute_command("kill -9 $$"), 1);
  EXPECT_TRUE(capture.has("Child may have been killed."));
  EXPECT_EQ(run_shell_command("exit 5"), 5);
}

TEST_F(Runner, CloseStderrLeavesTheShellWithoutDescriptor2) {
  // Copying descriptor 2 to 3 works only while 2 is open. With the flag set the redirection itself
  // fails, and the shell ends with a status other than 0.
  EXPECT_EQ(execute_command("exec 3>&2", false), 0);
  EXPECT_NE(execute_command("exec 3>&2", true), 0);
}

TEST_F(Runner, CommandWithNulIsNotStarted) {
  // The length, 4 + 1 + 7 = 12, carries the text past the NUL. Passed on as a C string it would be
  // cut to "true" and report success for a command nobody asked for.
  EXPECT_EQ(execute_command(std::string("true\0; false", 12)), kCommandNotStarted);
  EXPECT_TRUE(capture.has("NUL"));
}

TEST_F(Runner, ReadOutputReadsEverythingAndIgnoresTheStatus) {
  // The status 7 is dropped, and the missing line feed at the end is not added.
  EXPECT_EQ(current_runner().read_output("printf 'a\\nb'; exit 7"), std::string("a\nb"));
  // Far more than a pipe holds, so the parent must read while the child writes.
  auto big = current_runner().read_output("head -c 1048576 /dev/zero");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 1048576u);
}

TEST_F(Runner, OutputWithinADeadlineEndsTheCommandAndWhatItStarted) {
  bool in_time = false;
  // A command that ends by itself returns at once with in_time set, long before its 10 seconds are
  // over.
  EXPECT_EQ(current_runner().read_output_within("printf done", 10, in_time), std::string("done"));
  EXPECT_TRUE(in_time);
  // A command that keeps writing a little and never ends, with a child of its own that holds
  // the output too: both are ended at the deadline, and what came before it is kept.
  const std::string pid_file = temp_path("runner_deadline_pid");
  const auto start = std::chrono::steady_clock::now();
  // $! is the pid of the background sleep, saved so that the test can look for that process
  // afterwards. The sleep inherits the output pipe, so ending only the shell would leave the pipe
  // open, and a reader waiting for end of file would sit there for 1000 seconds.
  auto output = current_runner().read_output_within(
      "sleep 1000 & echo $! > " + shell_quote(pid_file) + "; echo first; while :; do sleep 1; done",
      1, in_time);
  // The deadline is 1 second; the rest is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(in_time);
  EXPECT_EQ(output, std::string("first\n"));
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  // Killed; it is gone once its parent (this process's child, now reaped) has been taken away.
  bool gone = false;
  // At most 100 rounds of 50 ms, so about 5 seconds before the test gives up.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only asks whether the pid exists, and a zombie still answers. The stat file shows
    // the state after the name in brackets, so ") Z" is a zombie and counts as gone. If the file
    // vanishes between the two looks, the fallback text gives the same answer.
    gone = kill(sleeper, 0) != 0 || read_file("/proc/" + std::to_string(sleeper) + "/stat")
                                            .value_or(") Z").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the command's child outlived the deadline";
  unlink(pid_file.c_str());
}

TEST_F(Runner, FirstLineAndLines) {
  // The limit cuts "abcdef" to 4 characters. In the next case the line feed comes before the limit
  // of 10, and a command that prints nothing gives an empty string, not a missing value.
  EXPECT_EQ(command_first_line("printf 'abcdef\\nxyz\\n'", 4), std::string("abcd"));
  EXPECT_EQ(command_first_line("printf 'ab\\nxyz\\n'", 10), std::string("ab"));
  EXPECT_EQ(command_first_line("true", 10), std::string());
  // An empty line in the middle is kept, but the final line feed does not start another line. A
  // last line without a line feed still counts.
  EXPECT_EQ(command_lines("printf 'a\\n\\nb\\n'"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(command_lines("printf 'a\\nb'"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Runner, RunWithInputFeedsStandardInput) {
  std::string path = temp_path("runner_input");
  std::string input;
  // This makes 1,088,890 bytes, more than a pipe holds by default, so the writing must go on while
  // cat reads.
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(current_runner().run_with_input("cat > " + shell_quote(path), input), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), input);
  unlink(path.c_str());
}

TEST_F(Runner, ChildThatStopsReadingDoesNotKillTheCaller) {
  // The shell exits without reading any of these 4 MiB, so the parent writes into a pipe with no
  // reader. By default the SIGPIPE from that would end the test program before it could see the
  // status 4.
  std::string input(4 << 20, 'x');
  EXPECT_EQ(current_runner().run_with_input("exit 4", input), 4);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was only blocked would still be pending here and strike once it is unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Arguments reach the program as they are: nothing of them is read as shell syntax.
TEST_F(Runner, ArgvRunsWithoutAShell) {
  const std::string out = temp_path("argv");
  // The text closes a quote, holds both forms of command substitution and ends in a backslash. If
  // a shell parsed it, the touch would create the .pwned file looked for below.
  const std::string hostile = "x'; touch " + out + ".pwned; echo $(id) `id` \"\\";
  // The second "sh" becomes $0, so the text is $1 and the path $2. The inner shell expands them
  // inside double quotes and does not parse the result again.
  EXPECT_EQ(execute_argv({"sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", hostile, out}), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), hostile);
  EXPECT_NE(access((out + ".pwned").c_str(), F_OK), 0);
  unlink(out.c_str());
  EXPECT_EQ(execute_argv({"sh", "-c", "exit 3"}), 3);
  // A missing program, an empty list and an argument with a NUL inside all give the same result as
  // a command that never ran.
  EXPECT_EQ(execute_argv({"no-such-program-here"}), kCommandNotStarted);
  EXPECT_EQ(execute_argv({}), kCommandNotStarted);
  EXPECT_EQ(execute_argv({"true", std::string("a\0b", 3)}), kCommandNotStarted);
  // Only words that need quotes get them: "uci" and "set" stay bare.
  EXPECT_EQ(argv_text({"uci", "set", "wireless.guest0.ssid=Cafe Ost", "it's"}),
            "uci set 'wireless.guest0.ssid=Cafe Ost' 'it'\\''s'");
}

// Input and standard error of a program started without a shell, and a child that stops reading
// early or writes more than is kept.
TEST_F(Runner, ArgvWithInputFeedsItAndKeepsStandardError) {
  const std::string out = temp_path("argv_input");
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
  // Old text in the variable shows that it is replaced, not added to.
  std::string errors = "stale";
  EXPECT_EQ(execute_argv_with_input({"sh", "-c", "cat > \"$1\"; echo 'line 6 failed' >&2; exit 2",
                                     "sh", out},
                                    input, &errors),
            2);
  EXPECT_EQ(errors, "line 6 failed\n");
  std::ifstream in(out, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), input);
  unlink(out.c_str());

  // Both directions are overfull: the child writes 300000 bytes of errors while the parent has 4
  // MiB to send. The parent has to keep draining the errors even past the part it keeps, or each
  // side would wait for the other.
  EXPECT_EQ(execute_argv_with_input({"sh", "-c", "head -c 300000 /dev/zero >&2; exit 4"},
                                    std::string(4 << 20, 'x'), &errors),
            4);
  EXPECT_EQ(errors.size(), kErrorTextMaxBytes);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // The text left by the run above must be cleared even when nothing starts.
  EXPECT_EQ(execute_argv_with_input({"no-such-program-here"}, "x", &errors), kCommandNotStarted);
  EXPECT_TRUE(errors.empty());
}

// The handler does nothing, but it has to exist: an ignored signal would not interrupt a call, and
// the default action would end the process.
void on_alarm(int) {}

TEST_F(Runner, InterruptedWaitsAreResumed) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: every tick interrupts a blocking call
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  // The first tick comes after 1000 microseconds and then one every 1000, so a 0.2 second sleep
  // spans about 200 of them. A forked child does not inherit the timer, so the commands themselves
  // are not hit.
  itimerval tick{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &tick, nullptr);
  EXPECT_EQ(execute_command("sleep 0.2; exit 6"), 6);
  EXPECT_EQ(current_runner().read_output("sleep 0.2; echo done"), std::string("done\n"));
  EXPECT_EQ(
      current_runner().run_with_input("sleep 0.2; cat > /dev/null", std::string(1 << 20, 'y')), 0);
  // The timer stops before the old handler comes back; a late tick under the default action would
  // end the test program.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
}

// Without a free descriptor the runner cannot make its pipes: nothing may be reported as run.
void run_without_descriptors() {
  // This runs in the child of a death test and answers by exit code: 0 when all checks held, 1
  // when one failed, 2 when not even the first run worked.
  log_capture capture;
  // One run first, so a sanitizer's own checks of the runner need no descriptor later.
  if (execute_command("true") != 0) std::_Exit(2);
  // A low limit keeps the loop below short. The descriptors it opens stay open on purpose, until
  // open() itself fails.
  rlimit limit{32, 32};
  setrlimit(RLIMIT_NOFILE, &limit);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  // The log is looked at last, because the calls before it are what write the message.
  bool ok = execute_command("true") == kCommandNotStarted &&
            !current_runner().read_output("echo x").has_value() &&
            current_runner().run_with_input("cat", "x") == kCommandNotStarted &&
            capture.has("pipe() failed");
  std::_Exit(ok ? 0 : 1);
}

TEST(RunnerDeathTest, NoDescriptorsLeftMeansNotStarted) {
  // In this style the child starts the test program anew and runs only this test, instead of going
  // on from a fork of the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

struct quote_case {
  const char* value;
  const char* quoted;
};

TEST_F(Runner, ShellQuoteComesBackLiterallyFromARealShell) {
  // A quote inside a value closes the quoted part, adds an escaped quote and opens it again, so
  // it's becomes 'it'\''s'. An empty value becomes '' and so remains an argument.
  const quote_case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a; rm -rf /tmp/x", "'a; rm -rf /tmp/x'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"two\nlines", "'two\nlines'"},
      {"back\\slash \"dq\" $HOME *", "'back\\slash \"dq\" $HOME *'"},
      {"x' ; touch /tmp/pwned ; echo '", "'x'\\'' ; touch /tmp/pwned ; echo '\\'''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.value), c.quoted) << c.value;
    // The second check does not depend on the expected texts: a shell reads the quoted value, and
    // printf %s prints it without looking at its percent signs or backslashes.
    EXPECT_EQ(current_runner().read_output("printf %s " + shell_quote(c.value)),
              std::string(c.value))
        << c.value;
  }
}

TEST(RunnerFronts, PrefixesIptablesAndTc) {
  // While this object is in scope the fronts hand their commands to it, so no rule or queue of the
  // machine is touched.
  recording_runner rec;
  iptables_command("-t nat -I PRE_HSDEV -s 10.200.0.5 -j ACCEPT");
  tc_command("qdisc del dev br-lan root");
  EXPECT_EQ(rec.commands(),
            (std::vector<std::string>{"iptables -t nat -I PRE_HSDEV -s 10.200.0.5 -j ACCEPT",
                                      "tc qdisc del dev br-lan root"}));
  // The recorder hands back a prepared status, and execute_command() must pass it on unchanged.
  rec.status("exit-me", 9);
  EXPECT_EQ(execute_command("exit-me"), 9);
}

TEST(RunnerFronts, Strfmt) {
  EXPECT_EQ(strfmt("%s=%d", "a", 5), "a=5");
  // A long result must come back whole, not cut to the size of some first buffer.
  EXPECT_EQ(strfmt("%s", std::string(5000, 'z').c_str()).size(), 5000u);
  EXPECT_EQ(strfmt("%s", ""), "");
}

}  // namespace
