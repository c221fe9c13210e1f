// The supervisor's logger: the daemon's line format, under the supervisor's own tags.
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "supervisor/supervisor.h"

void vwatch_log(int priority, const char* tag, int line, int error_number, const char* format,
                ...) {
  char text[kLogMessageMaxChars + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_msg(priority, tag, line, error_number, "%s", text);
}
