// Fuzz target: the reads of a legacy table's entries. The input is the table's info followed by
// its entries; no read may leave the entries (the sanitizer's part), and a reading comes only
// from a rule of a whole chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clients/kernel_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ipt_getinfo info{};
  if (size < sizeof info) return 0;
  std::memcpy(&info, data, sizeof info);
  // A copy of exactly the entries' size, so a read past them is caught.
  const std::vector<unsigned char> entries(data + sizeof info, data + size);
  info.size = static_cast<unsigned>(entries.size());
  if (auto counters = kernel_counting_rules(info, entries)) {
    const std::size_t rules = entries.size() / (sizeof(ipt_entry) + sizeof(xt_entry_target));
    if (counters->download.size() + counters->upload.size() > rules) std::abort();
  }
  kernel_user_chains(entries);
  return 0;
}
