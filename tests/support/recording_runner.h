// A command runner for tests: records every command text and answers from a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runner.h"

struct recorded_command {
  std::string command;
  std::string input;  // standard input given to run_with_input, else empty
};

class recording_runner : public command_runner {
 public:
  recording_runner() { set_command_runner(this); }
  // Records every command and runs it with the runner that was in force (the real one in a
  // sandbox test); answer() and status() are not used then.
  struct passing_on_t {};
  static constexpr passing_on_t passing_on{};
  explicit recording_runner(passing_on_t) : next_(&current_runner()) { set_command_runner(this); }
  ~recording_runner() override { set_command_runner(nullptr); }

  int run(const std::string& command, bool) override;
  std::optional<std::string> read_output(const std::string& command) override;
  int run_with_input(const std::string& command, std::string_view input) override;
  // Answered as read_output, always in time; `seconds` goes to deadlines().
  std::optional<std::string> read_output_within(const std::string& command, int seconds,
                                                bool& in_time) override;
  const std::vector<int>& deadlines() const { return deadlines_; }
  // Recorded as argv_text gives it; a passing-on runner runs the vector itself, without a shell.
  int run_argv(const std::vector<std::string>& argv) override;
  // Recorded as argv_text gives it, with its input.
  int run_argv_with_input(const std::vector<std::string>& argv, std::string_view input,
                          std::string* errors) override;

  // Output given to read_output for a command that contains `needle` (first match wins, in
  // insertion order); nullopt output stands for a command that cannot be started.
  void answer(const std::string& needle, std::optional<std::string> output);
  // Exit status for commands that contain `needle` (a later status for the same needle replaces
  // the earlier).
  void status(const std::string& needle, int exit_status);
  // Standard error given to run_argv_with_input for a command that contains `needle`.
  void errors(const std::string& needle, std::string text);

  // Every command text, in order.
  std::vector<std::string> commands() const;
  // The commands that start with `prefix`, with the prefix removed.
  std::vector<std::string> commands_with_prefix(const std::string& prefix) const;
  const std::vector<recorded_command>& records() const { return records_; }
  void clear() {
    records_.clear();
    deadlines_.clear();
  }

 private:
  command_runner* next_ = nullptr;
  std::vector<recorded_command> records_;
  std::vector<int> deadlines_;
  std::vector<std::pair<std::string, std::optional<std::string>>> answers_;
  std::vector<std::pair<std::string, int>> statuses_;
  std::vector<std::pair<std::string, std::string>> errors_;
};
