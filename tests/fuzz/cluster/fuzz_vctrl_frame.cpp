// Fuzz target: the controller-link frame parser and builder. The input is parsed as a received
// frame for the type it names, and its pieces are framed again, which must stay within the
// frame's limit and close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame = frame_text(data, size);
  static std::vector<int> every_tag = [] {
    std::vector<int> tags;
    for (int tag = 0; tag <= 999; ++tag) tags.push_back(tag);
    return tags;
  }();
  // Handlers scan only valid frames; the scan must stay inside any text all the same.
  (void)frame_is_valid(frame);
  int type = frame_type(frame);
  for (const auto& [tag, value] : frame_read_fields(frame, type, every_tag)) {
    std::size_t limit =
        (tag == kTagCustomWhitelist ? kFieldWhitelistBufferBytes : kFieldValueBufferBytes) - 1;
    if (value.size() > limit || value.size() > frame.size()) std::abort();
  }

  frame_builder builder(size ? static_cast<char>(data[0]) : kClassData, type < 0 ? 0 : type);
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = data[at] * 4u;
    int tag = data[at] % 100;
    ++at;
    std::string_view value(reinterpret_cast<const char*>(data) + at, std::min(length, size - at));
    if (tag < 10)
      builder.tag(tag);
    else if (tag < 20)
      builder.number(tag);
    else
      builder.field(tag, value);
    at += value.size();
  }
  std::string built = builder.finish();
  if (built.size() + 1 > kFrameMaxBytes || !frame_is_valid(built)) std::abort();
  return 0;
}
