#include "core/daemon_end.h"

#include <unistd.h>

#include <cstdio>

void end_daemon_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}
