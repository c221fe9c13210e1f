// Writes a few lines through the daemon's logger with the real syslog sink.
#include <string>

#include "core/log.h"

int main() {
  log_msg(kLogError, kWhereVarnholt, 42, 0, "Failed to create radius");
  log_msg(kLogWarning, kWhereRadius, 120, 111, "socket() failed!");
  log_msg(kLogInfo, kTagInfo, 0, 0, "%s", std::string(300, 'a').c_str());
  log_msg(kLogInfo, kTagController, 0, 0, "Start vcontroller_setup()");
  return 0;
}
