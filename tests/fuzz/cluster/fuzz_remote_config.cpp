// Fuzz target: the reader of the controller's remote configuration (002). Whatever it takes must
// hold a valid gateway MAC and values within what a message carries; it never reads past the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cluster/frame.h"
#include "cluster/remote_config.h"
#include "core/strutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string why;
  const auto fields = read_remote_config(frame_text(data, size), why);
  if (!fields) {
    if (why.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (!is_valid_mac(fields->at(kTagTargetGateway))) std::abort();
  for (const auto& [tag, value] : *fields) {
    if (value.size() >= kFieldWhitelistBufferBytes || value == kFieldUnchanged) std::abort();
    if (tag != kTagCustomWhitelist && value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
