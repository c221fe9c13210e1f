// Fuzz target: the IPv4, MAC and number checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = parse_ipv4(text);
  if (address.has_value() != is_valid_ipv4(text)) std::abort();
  // A text the parser accepts without leading zeros prints back the same.
  if (address && text.size() <= 15 && text.find("0") == std::string_view::npos &&
      ipv4_to_text(*address) != text)
    std::abort();
  if (is_valid_mac(text) && text.size() != 12 && text.size() != 17) std::abort();
  is_number_str(text);
  is_all_digits(text);
  return 0;
}
