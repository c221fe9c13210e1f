// The one way the daemon starts processes, and the fronts built on it.
//
// Every value from outside the daemon (a client or administration request, a RADIUS reply, a
// controller message, a file the administrator edits) reaches a shell only through shell_quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Status returned when a command could not be started at all (fork, exec or wait failed).
inline constexpr int kCommandNotStarted = -1;

// The seam between the daemon and the operating system's processes. The real one forks
// "/bin/sh -c"; tests install a recording one.
class command_runner {
 public:
  virtual ~command_runner() = default;
  // Runs `command` through the shell and waits. Returns the exit status, 1 when the child was
  // ended by a signal, kCommandNotStarted when it could not be started.
  virtual int run(const std::string& command, bool close_stderr) = 0;
  // Runs `command` through the shell with its standard output read to the end. nullopt when it
  // could not be started; the exit status is not looked at.
  virtual std::optional<std::string> read_output(const std::string& command) = 0;
  // Runs `command` through the shell with `input` on its standard input; result as run().
  virtual int run_with_input(const std::string& command, std::string_view input) = 0;
  // As read_output, for at most `seconds`: then the command and every process it started are
  // killed, and `in_time` is false (the output read until then is returned). Every runner keeps
  // the limit unless it says otherwise.
  virtual std::optional<std::string> read_output_within(const std::string& command, int seconds,
                                                        bool& in_time);
  // Runs the program argv[0] (looked up in PATH) with these arguments and no shell, its output
  // discarded, and waits; result as run(). For values that must never be read as shell syntax.
  // Every runner starts the program for real unless it says otherwise.
  virtual int run_argv(const std::vector<std::string>& argv);
  // The same with `input` on the program's standard input. When `errors` is not null it receives
  // what the program wrote to its standard error (at most kErrorTextMaxBytes); otherwise that goes
  // to the daemon's own.
  virtual int run_argv_with_input(const std::vector<std::string>& argv, std::string_view input,
                                  std::string* errors);
};

// Most of a program's standard error that run_argv_with_input keeps.
inline constexpr std::size_t kErrorTextMaxBytes = 64 * 1024;

// The runner in force (the real one unless a test installed another).
command_runner& current_runner();
// Installs `runner` for the whole process (nullptr restores the real one). Tests only.
void set_command_runner(command_runner* runner);

// `value` as one shell word the shell does not interpret: single-quoted, each inner ' as '\''.
std::string shell_quote(std::string_view value);

// Longest text iptables' comment match takes.
inline constexpr std::size_t kIptablesCommentMaxChars = 255;
// `text` as the argument of iptables' "--comment": cut at a NUL and to what the comment match
// takes, so the rule is never refused for its comment.
std::string iptables_comment_text(std::string_view text);
// The same, quoted for the shell.
std::string iptables_comment_arg(std::string_view text);

// printf into a new std::string.
std::string strfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs a command through the shell and waits for it (see command_runner::run).
int execute_command(const std::string& command, bool close_stderr = false);
// Runs a program without a shell (see command_runner::run_argv).
int execute_argv(const std::vector<std::string>& argv);
// Runs a program without a shell with `input` on its standard input (see run_argv_with_input).
int execute_argv_with_input(const std::vector<std::string>& argv, std::string_view input,
                            std::string* errors = nullptr);
// The argument vector as one line for logs and recordings: the words joined by blanks, each
// one quoted as shell_quote does unless it is made of plain characters only.
std::string argv_text(const std::vector<std::string>& argv);
// Same runner; used for the kernel module loads of the hotspot start.
int run_shell_command(const std::string& command);
// "iptables " + args and "tc " + args through execute_command. Callers build `args` from
// constants, validated values and shell_quote'd values only.
int iptables_command(std::string_view args);
int tc_command(std::string_view args);

// The first line of a command's output without its line feed, at most `max_chars`
// characters; empty when it printed nothing, nullopt when it could not be started.
std::optional<std::string> command_first_line(const std::string& command, std::size_t max_chars);
// Every line of a command's output without line feeds; nullopt when it could not be started.
std::optional<std::vector<std::string>> command_lines(const std::string& command);

// Collects iptables and tc commands and runs each kind as one process without a shell
// ("iptables-restore --noflush" with one section per table, and "tc -force -batch -"). The
// resulting rules are those of the same commands run one by one, in the same order. A table the
// restore refuses is never half applied (the tool commits each table whole at its COMMIT line and
// stops at the first refused line); that table and the ones after it are run again command by
// command, so one bad rule costs only itself.
class rule_batch {
 public:
  // Same text iptables_command takes, its words separated by blanks and none of them quoted,
  // e.g. "-t nat -I PRE_HSDEV -s 10.200.0.5 -j ACCEPT".
  void iptables(std::string_view args);
  // One iptables command as its words, for arguments that hold blanks (a comment).
  void iptables_words(std::vector<std::string> words);
  // Same text tc_command takes, e.g. "qdisc add dev br-lan handle ffff: ingress".
  void tc(std::string_view args);
  bool empty() const { return iptables_.empty() && tc_.empty(); }
  // Runs what was collected, iptables first, and empties the batch. True when every iptables
  // command collected since the last commit went in; tc results are not looked at.
  bool commit();
  // An iptables command of the last commit that did not go in, as argv_text shows its words.
  struct refused_command {
    int status = 0;  // what iptables ended with, run on its own
    std::string text;
  };
  const std::vector<refused_command>& refused() const { return refused_; }
  // Runs `callback` after the next commit in which an iptables command did not go in, once
  // however often it was given: for callers that keep in memory what the batch was to change.
  void on_refusal(void (*callback)());
  ~rule_batch();  // commits what is left

 private:
  std::vector<std::vector<std::string>> iptables_;
  std::vector<std::string> tc_;
  std::vector<refused_command> refused_;
  std::vector<void (*)()> refusal_callbacks_;
  bool iptables_refused_ = false;
};
