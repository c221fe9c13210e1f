// Fuzz target: URL splitting. The first byte picks the host buffer size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strutil.h"

// Parses the bytes after the first as a URL and aborts when the host, port or path offset is out
// of range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t host_size = data[0];
  std::string_view url(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto parsed = parse_url(url, host_size)) {
    if (parsed->host.size() >= host_size || parsed->path_offset > url.size()) std::abort();
    if (parsed->port < 0 || parsed->port > 65535) std::abort();
    // An offset equal to the URL's size means no path follows.
    if (parsed->path_offset < url.size() && url[parsed->path_offset] != '/') std::abort();
  }
  return 0;
}
