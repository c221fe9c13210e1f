// A log sink that keeps the lines of one test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

class log_capture {
 public:
  log_capture() {
    lines().clear();
    set_log_sink(&log_capture::sink);
  }
  ~log_capture() { set_log_sink(nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> kept;
    return kept;
  }
  // True when some line contains `needle`.
  bool has(const std::string& needle) const {
    for (const auto& [priority, text] : lines())
      if (text.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(int priority, const std::string& text) { lines().emplace_back(priority, text); }
};
