#include "clients/counter_listing.h"

#include <charconv>

#include "core/strutil.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts the next word off `line`. iptables-save writes a comment with blanks in double quotes,
// with a backslash before an inner quote: such a word runs to its closing quote.
std::string_view next_word(std::string_view& line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t start = i;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    }
  }
  std::string_view word = line.substr(start, std::min(i, line.size()) - start);
  line.remove_prefix(std::min(i, line.size()));
  return word;
}

bool read_count(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "[packets:bytes]": the byte count.
bool read_counters(std::string_view word, std::uint64_t& bytes) {
  if (word.size() < 5 || word.front() != '[' || word.back() != ']') return false;
  word = word.substr(1, word.size() - 2);
  std::size_t colon = word.find(':');
  std::uint64_t packets = 0;
  return colon != std::string_view::npos && read_count(word.substr(0, colon), packets) &&
         read_count(word.substr(colon + 1), bytes);
}

// "10.200.0.10/32" (iptables-save writes a single address with its /32): the address.
std::optional<std::uint32_t> single_address(std::string_view spec) {
  constexpr std::string_view kHostMask = "/32";
  if (!spec.ends_with(kHostMask)) return std::nullopt;
  return parse_ipv4(spec.substr(0, spec.size() - kHostMask.size()));
}

}  // namespace

counter_listing parse_counter_listing(std::string_view saved) {
  counter_listing out;
  bool in_mangle = false;
  while (!saved.empty()) {
    std::size_t eol = saved.find('\n');
    std::string_view line = saved.substr(0, eol);
    saved.remove_prefix(eol == std::string_view::npos ? saved.size() : eol + 1);
    if (line.starts_with("*")) {
      in_mangle = line.substr(1) == "mangle" || line.substr(1) == "mangle\r";
      continue;
    }
    if (!in_mangle || !line.starts_with("[")) continue;
    counter_reading reading;
    if (!read_counters(next_word(line), reading.bytes) || next_word(line) != "-A") continue;
    std::string_view chain = next_word(line);
    const bool upload = chain == "PREROUTING" || chain.starts_with(kUploadBlockPrefix);
    if (!upload && chain != "POSTROUTING" && !chain.starts_with(kDownloadBlockPrefix)) continue;
    const std::string_view side = upload ? "-s" : "-d";
    bool negated = false, is_mark = false;
    std::optional<std::uint32_t> address;
    for (std::string_view w = next_word(line); !w.empty(); w = next_word(line)) {
      if (w == "!") {
        negated = true;
        continue;
      }
      if (w == side) {
        std::string_view spec = next_word(line);
        address = negated ? std::nullopt : single_address(spec);
      } else if (w == "-j") {
        is_mark = next_word(line) == "MARK";
      }
      negated = false;
    }
    if (!is_mark || !address) continue;
    reading.address = *address;
    (upload ? out.upload : out.download).push_back(reading);
  }
  return out;
}
