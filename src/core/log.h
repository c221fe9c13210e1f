// The daemon's one logging operation: one syslog line per call.
#pragma once

#include <string>
#include <string_view>

// Priorities the daemon uses (syslog numbers).
inline constexpr int kLogError = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;

// Fixed `where` values: source units (with their line) and tags (with line 0).
inline constexpr const char* kWhereVarnholt = "varnholt";
inline constexpr const char* kWhereRadius = "radius";
inline constexpr const char* kWhereUtils = "utils";
inline constexpr const char* kTagInfo = "VarnholtInf";
inline constexpr const char* kTagController = "Vcontroller.Info";

// Longest message text kept; the rest is cut.
inline constexpr std::size_t kLogMessageMaxChars = 255;

// Formats the message (cut to kLogMessageMaxChars) and writes one syslog line:
// "where: line: text", or "where: line: errno (error text) text" when error_number is not 0.
void log_msg(int priority, const char* where, int line, int error_number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A value from outside the daemon fit for a log line: control characters shown as '?', cut to
// 80 characters.
std::string for_log(std::string_view value);

// The text log_msg hands to syslog, for a message already formatted.
std::string log_line_text(std::string_view where, int line, int error_number,
                          std::string_view message);

// Where log lines go. The default sink is syslog; tests install their own.
using log_sink = void (*)(int priority, const std::string& text);
void set_log_sink(log_sink sink);  // nullptr restores syslog
