// Captures log lines for the length of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

// One function-local static holds the lines, so the sink needs no capture and the lines outlast
// their log_capture until the next one clears them.
inline std::vector<std::string>& captured_log() {
  static std::vector<std::string> lines;
  return lines;
}

struct log_capture {
  log_capture() {
    captured_log().clear();
    set_log_sink([](int priority, const std::string& text) {
      // Priority 3 with text "up" is stored as "<3>up", so contains("<3>") matches by priority.
      captured_log().push_back("<" + std::to_string(priority) + ">" + text);
    });
  }
  ~log_capture() { set_log_sink(nullptr); }
  bool contains(const std::string& needle) const {
    for (const auto& l : captured_log())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return captured_log(); }
};
