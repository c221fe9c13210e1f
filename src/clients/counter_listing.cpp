#include "clients/counter_listing.h"

#include <array>
#include <charconv>

#include "core/strutil.h"

namespace {

constexpr std::size_t kRuleColumns = 9;  // up to and including the destination
constexpr std::size_t kBytesColumn = 1;
constexpr std::size_t kTargetColumn = 2;
constexpr std::size_t kSourceColumn = 7;
constexpr std::size_t kDestinationColumn = 8;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The first kRuleColumns blank-separated words of `line`; false when it has fewer.
bool leading_words(std::string_view line, std::array<std::string_view, kRuleColumns>& words) {
  std::size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (start == i) return false;
    w = line.substr(start, i - start);
  }
  return true;
}

bool read_count(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<counter_reading> parse_counter_listing(std::string_view listing,
                                                   counter_column column) {
  std::vector<counter_reading> out;
  std::array<std::string_view, kRuleColumns> words;
  std::size_t column_index = column == counter_column::source ? kSourceColumn : kDestinationColumn;
  while (!listing.empty()) {
    std::size_t eol = listing.find('\n');
    std::string_view line = listing.substr(0, eol);
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    if (!leading_words(line, words)) continue;
    std::uint64_t packets = 0;
    counter_reading reading;
    if (!read_count(words[0], packets) || !read_count(words[kBytesColumn], reading.bytes)) continue;
    if (words[kTargetColumn] != "MARK") continue;
    reading.address = words[column_index];
    if (!is_valid_ipv4(reading.address)) continue;
    out.push_back(reading);
  }
  return out;
}
