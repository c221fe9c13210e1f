// Fuzz target: the configuration loader on arbitrary INI text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" {
#include <iniparser.h>
}

namespace {
int silent(const char*, ...) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  iniparser_set_error_callback(silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = parse_config_text(text)) {
    // Touch the texts so a bad copy shows up under the address sanitizer.
    volatile std::size_t total =
        record->gw_id.size() + record->api_key.size() + record->rad_secret.size();
    (void)total;
  }
  return 0;
}
