// Batches of iptables and tc commands, each kind run as one process without a shell.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/runner.h"

namespace {

const std::vector<std::string> kIptablesRestore = {"iptables-restore", "--noflush"};
const std::vector<std::string> kTcBatch = {"tc", "-force", "-batch", "-"};
constexpr std::size_t kLoggedErrorMaxChars = 160;

// A line feed or NUL would split or cut a batch line. In the text form a double quote would be
// read by iptables-restore as quoting but split as a plain character on the one-by-one road.
bool word_ok(std::string_view word) {
  return word.find('\n') == std::string_view::npos && word.find('\0') == std::string_view::npos;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// `word` as iptables-restore reads it back unchanged: bare when it holds nothing the tool's
// parser treats specially, else in double quotes with a backslash before '"' and '\'.
std::string restore_word(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string_view::npos)
    return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

struct table_section {
  std::string table;
  std::vector<std::string> lines;                  // restore lines, without the table option
  std::vector<const std::vector<std::string>*> commands;  // the collected words
  int commit_line = 0;                             // line number of its COMMIT in the input
};

// The table a command names ("-t TABLE" may stand anywhere; filter without one) and the restore
// line of the rest of its words.
void split_table(const std::vector<std::string>& ws, std::string& table, std::string& line) {
  table = "filter";
  line.clear();
  for (std::size_t i = 0; i < ws.size(); ++i) {
    if ((ws[i] == "-t" || ws[i] == "--table") && i + 1 < ws.size()) {
      table = ws[++i];
      continue;
    }
    if (!line.empty()) line += ' ';
    line += restore_word(ws[i]);
  }
}

// The input line iptables-restore names in what it wrote to its standard error ("line 6 failed",
// "Error occurred at line: 6", "COMMIT expected at line 6"); nullopt when it names none.
std::optional<int> refused_line(std::string_view errors) {
  for (std::size_t at = errors.find("line"); at != std::string_view::npos;
       at = errors.find("line", at + 1)) {
    std::size_t i = at + 4;
    while (i < errors.size() && (errors[i] == ':' || errors[i] == ' ')) ++i;
    int line = 0;
    std::size_t digits = 0;
    for (; i < errors.size() && errors[i] >= '0' && errors[i] <= '9' && digits < 9; ++i, ++digits)
      line = line * 10 + (errors[i] - '0');
    if (digits > 0) return line;
  }
  return std::nullopt;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, kLoggedErrorMaxChars));
}

}  // namespace

void rule_batch::iptables(std::string_view args) {
  if (!word_ok(args) || args.find('"') != std::string_view::npos) {
    iptables_refused_ = true;
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "iptables batch line refused (line feed, NUL or quote): %.*s",
            static_cast<int>(std::min<std::size_t>(args.size(), 120)), args.data());
    return;
  }
  iptables_.push_back(words(args));
}

void rule_batch::iptables_words(std::vector<std::string> ws) {
  for (const std::string& w : ws)
    if (!word_ok(w)) {
      iptables_refused_ = true;
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "iptables batch command refused (line feed or NUL in a word): %s",
              argv_text(ws).substr(0, 120).c_str());
      return;
    }
  iptables_.push_back(std::move(ws));
}

void rule_batch::tc(std::string_view args) {
  if (!word_ok(args)) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "tc batch line refused (line feed or NUL): %.*s",
            static_cast<int>(std::min<std::size_t>(args.size(), 120)), args.data());
    return;
  }
  tc_.emplace_back(args);
}

void rule_batch::on_refusal(void (*callback)()) {
  if (std::find(refusal_callbacks_.begin(), refusal_callbacks_.end(), callback) ==
      refusal_callbacks_.end())
    refusal_callbacks_.push_back(callback);
}

bool rule_batch::commit() {
  std::vector<std::vector<std::string>> collected = std::move(iptables_);
  std::vector<std::string> tc_lines = std::move(tc_);
  std::vector<void (*)()> refusal_callbacks = std::move(refusal_callbacks_);
  bool all_in = !iptables_refused_;
  iptables_.clear();
  tc_.clear();
  refusal_callbacks_.clear();
  refused_.clear();
  iptables_refused_ = false;

  if (!collected.empty()) {
    std::vector<table_section> sections;
    for (const auto& ws : collected) {
      std::string table, line;
      split_table(ws, table, line);
      table_section* section = nullptr;
      for (auto& s : sections)
        if (s.table == table) section = &s;
      if (!section) section = &sections.emplace_back(table_section{table, {}, {}, 0});
      section->lines.push_back(std::move(line));
      section->commands.push_back(&ws);
    }
    // Every table in one restore. The tool commits each table whole at its COMMIT line and stops
    // at the first line it refuses: the tables before the refused one are in, it and the ones
    // after it are not, and its message names the line.
    std::string input;
    int line_number = 0;
    for (table_section& s : sections) {
      input += "*" + s.table + "\n";
      ++line_number;
      for (const std::string& l : s.lines) {
        input += l + "\n";
        ++line_number;
      }
      input += "COMMIT\n";
      s.commit_line = ++line_number;
    }
    std::string errors;
    const int status = execute_argv_with_input(kIptablesRestore, input, &errors);
    if (status != 0) {
      std::size_t first_refused = 0;  // sections before it are in
      bool known = status == kCommandNotStarted;
      if (auto line = refused_line(errors)) {
        known = true;
        while (first_refused + 1 < sections.size() && sections[first_refused].commit_line < *line)
          ++first_refused;
      }
      if (!known) {
        // Without a line the tables that went in are not known: running any again could double
        // its rules, so none is, and every command counts as refused.
        log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
                "iptables-restore ended with status %d naming no line (\"%s\"): %zu commands in "
                "%zu tables may be partly in",
                status, first_line(errors).c_str(), collected.size(), sections.size());
        for (const auto& ws : collected) refused_.push_back({status, argv_text(ws)});
        all_in = false;
      } else {
        std::size_t commands = 0;
        for (std::size_t i = first_refused; i < sections.size(); ++i)
          commands += sections[i].commands.size();
        log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
                "iptables-restore refused the %s table (status %d, \"%s\"), running its and the "
                "later tables' %zu commands one by one",
                sections[first_refused].table.c_str(), status, first_line(errors).c_str(),
                commands);
        for (std::size_t i = first_refused; i < sections.size(); ++i)
          for (const auto* ws : sections[i].commands) {
            std::vector<std::string> argv = {"iptables"};
            argv.insert(argv.end(), ws->begin(), ws->end());
            if (const int one = execute_argv(argv); one != 0) {
              refused_.push_back({one, argv_text(*ws)});
              all_in = false;
            }
          }
      }
    }
  }

  if (!tc_lines.empty()) {
    std::string input;
    for (const std::string& line : tc_lines) input += line + "\n";
    const int status = execute_argv_with_input(kTcBatch, input);
    if (status != 0)
      log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
              "tc batch of %zu commands ended with status %d", tc_lines.size(), status);
  }
  if (!all_in)
    for (auto* callback : refusal_callbacks) callback();
  return all_in;
}

rule_batch::~rule_batch() { commit(); }
