#include "daemon/options.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Options, RecognisedOnlyAsTheOnlyArgument) {
  struct row {
    std::vector<const char*> args;
    start_mode expected;
  };
  const row rows[] = {
      {{}, start_mode::normal},
      {{"-v"}, start_mode::print_version},
      {{"--version"}, start_mode::print_version},
      {{"-r"}, start_mode::reload},
      {{"--reload"}, start_mode::reload},
      {{"-v", "-r"}, start_mode::normal},
      {{"--version", "x"}, start_mode::normal},
      {{"-V"}, start_mode::normal},
      {{"version"}, start_mode::normal},
      {{""}, start_mode::normal},
  };
  for (const row& r : rows) {
    std::vector<const char*> argv{"varnholt"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data()), r.expected)
        << "arguments: " << r.args.size();
  }
}
