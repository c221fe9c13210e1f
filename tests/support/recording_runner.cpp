#include "recording_runner.h"

int recording_runner::run(const std::string& command, bool close_stderr) {
  records_.push_back({command, {}});
  if (next_) return next_->run(command, close_stderr);
  for (const auto& [needle, exit_status] : statuses_)
    if (command.find(needle) != std::string::npos) return exit_status;
  return 0;
}

std::optional<std::string> recording_runner::read_output(const std::string& command) {
  records_.push_back({command, {}});
  if (next_) return next_->read_output(command);
  for (const auto& [needle, output] : answers_)
    if (command.find(needle) != std::string::npos) return output;
  return std::string();
}

std::optional<std::string> recording_runner::read_output_within(const std::string& command,
                                                                int seconds, bool& in_time) {
  deadlines_.push_back(seconds);
  if (next_) {
    records_.push_back({command, {}});
    return next_->read_output_within(command, seconds, in_time);
  }
  in_time = true;
  return read_output(command);
}

int recording_runner::run_with_input(const std::string& command, std::string_view input) {
  records_.push_back({command, std::string(input)});
  if (next_) return next_->run_with_input(command, input);
  for (const auto& [needle, exit_status] : statuses_)
    if (command.find(needle) != std::string::npos) return exit_status;
  return 0;
}

int recording_runner::run_argv(const std::vector<std::string>& argv) {
  const std::string command = argv_text(argv);
  records_.push_back({command, {}});
  if (next_) return next_->run_argv(argv);
  for (const auto& [needle, exit_status] : statuses_)
    if (command.find(needle) != std::string::npos) return exit_status;
  return 0;
}

int recording_runner::run_argv_with_input(const std::vector<std::string>& argv,
                                          std::string_view input, std::string* errors) {
  const std::string command = argv_text(argv);
  records_.push_back({command, std::string(input)});
  if (next_) return next_->run_argv_with_input(argv, input, errors);
  if (errors) {
    errors->clear();
    for (const auto& [needle, text] : errors_)
      if (command.find(needle) != std::string::npos) {
        *errors = text;
        break;
      }
  }
  for (const auto& [needle, exit_status] : statuses_)
    if (command.find(needle) != std::string::npos) return exit_status;
  return 0;
}

void recording_runner::errors(const std::string& needle, std::string text) {
  errors_.emplace_back(needle, std::move(text));
}

void recording_runner::answer(const std::string& needle, std::optional<std::string> output) {
  answers_.emplace_back(needle, std::move(output));
}

void recording_runner::status(const std::string& needle, int exit_status) {
  std::erase_if(statuses_, [&needle](const auto& entry) { return entry.first == needle; });
  statuses_.emplace_back(needle, exit_status);
}

std::vector<std::string> recording_runner::commands() const {
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.command);
  return out;
}

std::vector<std::string> recording_runner::commands_with_prefix(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.command.rfind(prefix, 0) == 0) out.push_back(r.command.substr(prefix.size()));
  return out;
}
