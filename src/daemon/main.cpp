#include <cstdio>

#include "core/globals.h"
#include "daemon/options.h"
#include "daemon/startup.h"

int main(int argc, char** argv) {
  const start_mode mode = parse_options(argc, argv);
  if (mode == start_mode::print_version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  run_daemon(mode);
}
