// A log sink that keeps the lines of one test. Lines may come from any thread (the RADIUS
// listener, web workers): every access takes the capture's lock, and lines() is a copy.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

class log_capture {
 public:
  using line = std::pair<int, std::string>;  // priority, text

  log_capture() {
    clear();
    set_log_sink(&log_capture::sink);
  }
  ~log_capture() { set_log_sink(nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<line> lines() const {
    std::lock_guard lock(mutex());
    return kept();
  }
  void clear() {
    std::lock_guard lock(mutex());
    kept().clear();
  }
  // True when the text of some line contains `needle`.
  bool has(const std::string& needle) const { return find(-1, needle); }
  // The same among the lines of one priority.
  bool has(int priority, const std::string& needle) const { return find(priority, needle); }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<line>& kept() {
    static std::vector<line> lines;
    return lines;
  }
  static void sink(int priority, const std::string& text) {
    std::lock_guard lock(mutex());
    kept().emplace_back(priority, text);
  }
  bool find(int priority, const std::string& needle) const {
    std::lock_guard lock(mutex());
    for (const auto& [p, text] : kept())
      if ((priority < 0 || p == priority) && text.find(needle) != std::string::npos) return true;
    return false;
  }
};
