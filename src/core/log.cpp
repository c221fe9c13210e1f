// The logger: one syslog line per call, or one call of the sink a test installed.
#include "core/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void syslog_sink(int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); }

std::atomic<log_sink> g_sink{syslog_sink};

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* error_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

}  // namespace

std::string log_line_text(std::string_view where, int line, int error_number,
                          std::string_view message) {
  std::string text(where);
  text += ": ";
  text += std::to_string(line);
  text += ": ";
  if (error_number != 0) {
    char buffer[128] = "";
    text += std::to_string(error_number);
    text += " (";
    text += error_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
    text += ") ";
  }
  text += message;
  return text;
}

void log_msg(int priority, const char* where, int line, int error_number, const char* format, ...) {
  char message[kLogMessageMaxChars + 1];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  g_sink.load()(priority, log_line_text(where ? where : "", line, error_number, message));
}

void set_log_sink(log_sink sink) { g_sink.store(sink ? sink : syslog_sink); }

std::string for_log(std::string_view value) {
  std::string out;
  for (char c : value.substr(0, 80))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}
