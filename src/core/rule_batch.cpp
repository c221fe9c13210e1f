// Batches of iptables and tc commands, each kind run as one process.
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/runner.h"

namespace {

constexpr const char* kIptablesRestore = "iptables-restore --noflush";
constexpr const char* kTcBatch = "tc -force -batch -";

// Batch lines reach the tools without a shell. A line feed or NUL would split or cut a line;
// a double quote is read by iptables-restore but not by the shell of the one-by-one road, so
// the two would read the line differently.
bool batch_line_ok(std::string_view line, bool iptables) {
  if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return false;
  return !iptables || line.find('"') == std::string_view::npos;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool plain_word(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_./:,=+@%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return !word.empty();
}

// The words of a batch line as a shell argument list that passes each word unchanged, so the
// one-by-one road gives iptables the same arguments iptables-restore would have read.
std::string shell_words(const std::vector<std::string_view>& ws) {
  std::string out;
  for (std::string_view w : ws) {
    if (!out.empty()) out += ' ';
    out += plain_word(w) ? std::string(w) : shell_quote(w);
  }
  return out;
}

struct table_section {
  std::string table;
  std::vector<std::string> lines;      // restore lines, without the table option
  std::vector<std::string> originals;  // collected texts, for the one-by-one road
};

// Splits "-t TABLE rest" (the option may stand anywhere) into its table and the rest.
void split_table(std::string_view args, std::string& table, std::string& rest) {
  std::vector<std::string_view> ws = words(args);
  table = "filter";
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    if ((ws[i] == "-t" || ws[i] == "--table") && i + 1 < ws.size()) {
      table = std::string(ws[++i]);
      continue;
    }
    kept.push_back(ws[i]);
  }
  rest.clear();
  for (std::string_view w : kept) {
    if (!rest.empty()) rest += ' ';
    rest += w;
  }
}

// True when every command went in, whole or one by one.
bool commit_iptables(const std::vector<std::string>& collected) {
  std::vector<table_section> sections;
  for (const std::string& args : collected) {
    std::string table, rest;
    split_table(args, table, rest);
    table_section* section = nullptr;
    for (auto& s : sections)
      if (s.table == table) section = &s;
    if (!section) {
      sections.push_back({table, {}, {}});
      section = &sections.back();
    }
    section->lines.push_back(std::move(rest));
    section->originals.push_back(args);
  }
  // iptables-restore commits each table at its COMMIT line and stops at the first refused one,
  // so one process per table keeps the one-by-one road from applying a committed table twice.
  bool all_in = true;
  for (const table_section& s : sections) {
    std::string input = "*" + s.table + "\n";
    for (const std::string& line : s.lines) input += line + "\n";
    input += "COMMIT\n";
    int status = current_runner().run_with_input(kIptablesRestore, input);
    if (status == 0) continue;
    log_msg(
        kLogWarning, kWhereVarnholt, __LINE__, 0,
        "iptables-restore refused the %s batch (status %d), running its %zu commands one by one",
        s.table.c_str(), status, s.originals.size());
    for (const std::string& args : s.originals)
      if (iptables_command(shell_words(words(args))) != 0) all_in = false;
  }
  return all_in;
}

void commit_tc(const std::vector<std::string>& collected) {
  std::string input;
  for (const std::string& line : collected) input += line + "\n";
  int status = current_runner().run_with_input(kTcBatch, input);
  if (status != 0)
    log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
            "tc batch of %zu commands ended with status %d", collected.size(), status);
}

void refuse(const char* tool, std::string_view line) {
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
          "%s batch line refused (line feed, NUL or quote): %.*s", tool,
          static_cast<int>(std::min<std::size_t>(line.size(), 120)), line.data());
}

}  // namespace

void rule_batch::iptables(std::string_view args) {
  if (!batch_line_ok(args, true)) {
    iptables_refused_ = true;
    return refuse("iptables", args);
  }
  iptables_.emplace_back(args);
}

void rule_batch::tc(std::string_view args) {
  if (!batch_line_ok(args, false)) return refuse("tc", args);
  tc_.emplace_back(args);
}

bool rule_batch::commit() {
  std::vector<std::string> iptables_lines = std::move(iptables_);
  std::vector<std::string> tc_lines = std::move(tc_);
  bool iptables_in = !iptables_refused_;
  iptables_.clear();
  tc_.clear();
  iptables_refused_ = false;
  if (!iptables_lines.empty() && !commit_iptables(iptables_lines)) iptables_in = false;
  if (!tc_lines.empty()) commit_tc(tc_lines);
  return iptables_in;
}

rule_batch::~rule_batch() { commit(); }
