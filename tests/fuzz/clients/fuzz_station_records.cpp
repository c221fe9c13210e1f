// Fuzz target: the station FIFO reader's cutting into records. Every record is non-empty, fits
// the record size and holds no record end; where the reads are cut changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "clients/station_fifos.h"
#include "core/log.h"

namespace {

std::vector<std::string> cut(std::string_view bytes, std::size_t read_size) {
  fifo_records records;
  std::vector<std::string> out;
  for (std::size_t o = 0; o < bytes.size(); o += read_size)
    for (auto& r : records.feed(bytes.substr(o, read_size))) out.push_back(std::move(r));
  if (auto last = records.flush()) out.push_back(std::move(*last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_log_sink([](int, const std::string&) {});
  if (size < 1) return 0;
  const std::size_t read_size = data[0] % 97 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = cut(bytes, bytes.size() + 1);
  for (const auto& r : whole) {
    if (r.empty() || r.size() > kStationRecordMaxChars) std::abort();
    if (r.find('\0') != std::string::npos || r.find('\n') != std::string::npos) std::abort();
    record_field_mac(r);
    record_field_ip(r);
  }
  if (cut(bytes, read_size) != whole) std::abort();
  return 0;
}
