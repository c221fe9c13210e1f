// Turns what a recording runner saw into one "iptables ..." / "tc ..." line per rule command,
// whether it ran alone or inside an iptables-restore or tc batch, blanks collapsed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "recording_runner.h"

inline std::string collapse_blanks(const std::string& s) {
  std::istringstream in(s);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

inline std::vector<std::string> rule_lines(const recording_runner& rr) {
  std::vector<std::string> out;
  for (const auto& r : rr.records()) {
    if (r.command == "iptables-restore --noflush") {
      std::istringstream in(r.input);
      std::string line, table;
      while (std::getline(in, line)) {
        if (line.starts_with("*"))
          table = line.substr(1);
        else if (line != "COMMIT")
          out.push_back(
              collapse_blanks("iptables " + (table == "filter" ? "" : "-t " + table + " ") + line));
      }
    } else if (r.command == "tc -force -batch -") {
      std::istringstream in(r.input);
      std::string line;
      while (std::getline(in, line)) out.push_back(collapse_blanks("tc " + line));
    } else {
      out.push_back(collapse_blanks(r.command));
    }
  }
  return out;
}

// The lines that start with `prefix`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

inline std::vector<std::string> collapse_all(std::vector<std::string> v) {
  for (auto& s : v) s = collapse_blanks(s);
  return v;
}
