// Fuzz target: request variables. The first byte picks the field size, the text up to the first
// NUL is the variable name, the rest the name=value text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/web_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t field_size = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view name = rest.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  const std::string value = form_var(text, name, field_size);
  // A value never outgrows its field and never carries a NUL.
  if (!value.empty() && value.size() >= field_size) std::abort();
  if (value.find('\0') != std::string::npos) std::abort();
  return 0;
}
