#include <charconv>

#include "clients/rules_internal.h"
#include "core/strutil.h"

namespace clients_detail {

namespace {

template <typename T>
bool read_number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool read_hex(std::string_view text, std::uint32_t& out) {
  return text.size() <= 8 && read_number(text, out, 16);
}

// "800::801": a filter's own handle (table, bucket, a non-zero node), as tc takes it back.
// "800:" names a hash table, not a filter.
bool is_filter_handle(std::string_view h) {
  std::size_t first = h.find(':');
  if (first == std::string_view::npos || first == 0) return false;
  std::size_t second = h.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::uint32_t table = 0, bucket = 0, node = 0;
  std::string_view bucket_text = h.substr(first + 1, second - first - 1);
  return read_hex(h.substr(0, first), table) &&
         (bucket_text.empty() || read_hex(bucket_text, bucket)) &&
         read_hex(h.substr(second + 1), node) && node != 0;
}

// "  match 0ac8000a/ffffffff at 16"
std::optional<tc_match> read_match(const std::vector<std::string_view>& w) {
  if (w.size() != 4 || w[0] != "match" || w[2] != "at") return std::nullopt;
  std::size_t slash = w[1].find('/');
  tc_match m;
  if (slash == std::string_view::npos || !read_hex(w[1].substr(0, slash), m.key) ||
      !read_hex(w[1].substr(slash + 1), m.mask) || !read_number(w[3], m.offset, 10))
    return std::nullopt;
  return m;
}

}  // namespace

std::vector<tc_filter> parse_tc_filters(std::string_view listing) {
  std::vector<tc_filter> out;
  bool in_filter = false;  // the match lines below belong to out.back()
  for (std::string_view line : split_tokens(listing, "\n")) {
    auto w = split_tokens(line, " \t\r");
    if (w.empty()) continue;
    if (w[0] == "filter") {
      in_filter = false;
      tc_filter f;
      for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == "pref") {
          if (!read_number(w[i + 1], f.prio, 10)) f.prio = -1;
        } else if (w[i] == "fh" && is_filter_handle(w[i + 1])) {
          f.handle = std::string(w[i + 1]);
        }
      }
      if (f.prio > 0 && !f.handle.empty()) {
        out.push_back(std::move(f));
        in_filter = true;
      }
    } else if (in_filter && w[0] == "match") {
      if (auto m = read_match(w))
        out.back().matches.push_back(*m);
      else
        out.back().matches.push_back({0, 0, -1});  // a key of another form: never one address
    }
  }
  return out;
}

std::optional<std::vector<tc_filter>> read_tc_filters(const std::string& dev,
                                                      std::string_view parent) {
  auto text = current_runner().read_output(strfmt("tc filter show dev %s parent %.*s", dev.c_str(),
                                                  static_cast<int>(parent.size()), parent.data()));
  if (!text) return std::nullopt;
  return parse_tc_filters(*text);
}

}  // namespace clients_detail
