// Fuzz target: the counter listing reader. Every reading must come from a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/counter_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  auto readings = parse_counter_listing(text);
  if (readings.download.size() + readings.upload.size() > lines) std::abort();
  return 0;
}
