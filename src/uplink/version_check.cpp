// The latest-version fetch from the update server and the dotted version order.
#include "uplink/version_check.h"

#include <cstdint>

#include "core/runner.h"
#include "core/strutil.h"

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > kVersionTextMaxChars) return false;
  bool after_digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      after_digit = true;
    } else if (c == '.' && after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  return after_digit;
}

std::optional<std::string> fetch_latest_fw_version(const std::string& copy_path) {
  const std::string url = std::string(kUpdateServerBaseUrl) + kLatestVersionUrlPath;
  const std::string command =
      strfmt("wget -q -T %d -O - %s", kVersionFetchTimeoutS, shell_quote(url).c_str());
  auto output = current_runner().read_output(command);
  if (!output || output->empty()) return std::nullopt;

  std::string line = output->substr(0, output->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The text names the firmware the supervisor downloads, so nothing but a version (or the
  // empty "nothing published" line) goes on.
  if (!line.empty() && !is_version_text(line)) return std::nullopt;
  write_file_atomic(copy_path, line, 0644);
  return line;
}

namespace {

// Keeps a component's value where value * 10 + any character's difference still fits.
constexpr std::int64_t kComponentCap = 100'000'000'000'000'000;  // 1e17

// Value of the component starting at `pos`; leaves `pos` on the "." that ends it or at the end.
// Every character adds its code difference to "0", digit or not.
std::int64_t read_component(std::string_view text, std::size_t& pos) {
  std::int64_t value = 0;
  for (; pos < text.size() && text[pos] != '.'; ++pos) {
    value = value * 10 + (static_cast<unsigned char>(text[pos]) - '0');
    if (value > kComponentCap) value = kComponentCap;
    if (value < -kComponentCap) value = -kComponentCap;
  }
  return value;
}

}  // namespace

int version_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const std::int64_t va = read_component(a, i);
    const std::int64_t vb = read_component(b, j);
    if (va > vb) return 1;
    if (va < vb) return -1;
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}
