// Fuzz target: splitting and replacing. The input is cut at its first two NUL bytes into the
// text, a pattern and a replacement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strutil.h"

// Runs one text, pattern and replacement through the token, path, field and replace helpers, and
// aborts when a result leaves its bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t a = input.find('\0');
  std::string_view text = input.substr(0, a);
  std::string_view pattern, replacement;
  if (a != std::string_view::npos) {
    std::string_view rest = input.substr(a + 1);
    std::size_t b = rest.find('\0');
    pattern = rest.substr(0, b);
    if (b != std::string_view::npos) replacement = rest.substr(b + 1);
  }

  // Every piece must be a non-empty view into text itself. An empty pattern falls back to space
  // and comma as separators.
  for (std::string_view piece :
       split_tokens(text, pattern.empty() ? std::string_view(" ,") : pattern))
    if (piece.empty() || piece.data() < text.data() ||
        piece.data() + piece.size() > text.data() + text.size())
      std::abort();
  std::string first, second;
  int n = split_path2(text, first, second);
  if (n < 0 || n > 2 || first.size() > 60 || second.size() > 60) std::abort();
  if (record_field_ip(text).size() > 15 || record_field_mac(text).size() > 17) std::abort();
  if (copy_without_bars(text).size() > 17) std::abort();
  std::string replaced = str_replace(text, pattern, replacement);
  // Replacing a pattern by itself must give the text back, for an empty pattern too.
  if (str_replace(text, pattern, pattern) != text) std::abort();
  if (!pattern.empty()) {
    std::size_t hits = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + pattern.size()))
      ++hits;
    // Written as sums so no unsigned difference can wrap: "aXbX" with X replaced by "--" gives 6 +
    // 2 * 1 on the left and 4 + 2 * 2 on the right.
    if (replaced.size() + hits * pattern.size() != text.size() + hits * replacement.size())
      std::abort();
  }
  return 0;
}
