#include "daemon/options.h"

#include <string_view>

start_mode parse_options(int argc, const char* const* argv) {
  if (argc != 2) return start_mode::normal;
  const std::string_view arg = argv[1];
  if (arg == "-v" || arg == "--version") return start_mode::print_version;
  if (arg == "-r" || arg == "--reload") return start_mode::reload;
  return start_mode::normal;
}
