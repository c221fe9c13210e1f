// Fuzz target: the session backup line. A line that parses formats back into a line that parses
// to the same session; a line never holds a line feed inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/session_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = parse_backup_line(line);
  if (!entry) return 0;
  auto text = format_backup_line(*entry);
  if (!text || text->empty() || text->back() != '\n') std::abort();
  std::string_view body(*text);
  body.remove_suffix(1);
  if (body.find('\n') != std::string_view::npos || body.size() > kBackupLineMaxChars) std::abort();
  auto again = parse_backup_line(body);
  if (!again || again->user != entry->user || again->address != entry->address ||
      again->mac != entry->mac || again->download_text != entry->download_text ||
      again->upload_text != entry->upload_text || again->time_left != entry->time_left ||
      again->bytes_left != entry->bytes_left || again->extra_text != entry->extra_text)
    std::abort();
  return 0;
}
