// Fuzz target: the counter listing reader. Every reading must point into the listing, hold a
// dotted address and come from a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/counter_listing.h"
#include "core/strutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  auto readings = parse_counter_listing(text);
  if (readings.download.size() + readings.upload.size() > lines) std::abort();
  for (const auto* direction : {&readings.download, &readings.upload}) {
    const char* previous = nullptr;
    for (const auto& r : *direction) {
      if (r.address.data() < text.data() ||
          r.address.data() + r.address.size() > text.data() + text.size())
        std::abort();
      if (!is_valid_ipv4(r.address) || r.address.data() <= previous) std::abort();
      previous = r.address.data();
    }
  }
  return 0;
}
