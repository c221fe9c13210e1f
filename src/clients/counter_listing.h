// The byte counters of the per-client counting rules, read from one "iptables-save -c -t mangle".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Saves the mangle table with the packet and byte counts of every rule: the one read the
// accounting pass makes, whatever the number of sessions.
inline constexpr const char* kCounterListingCommand = "iptables-save -c -t mangle";

// One counting rule: the bytes it has seen and the client address it matches. The address
// points into the listing text.
struct counter_reading {
  std::string_view address;
  std::uint64_t bytes = 0;
};

struct counter_listing {
  std::vector<counter_reading> download;  // POSTROUTING MARK rules, by destination address
  std::vector<counter_reading> upload;    // PREROUTING MARK rules, by source address
};

// Reads the saved rules of the mangle table line by line. A rule counts when it is in
// PREROUTING or POSTROUTING, its target is MARK and it matches one address (not negated, not a
// subnet) on the side of its direction; every other line is passed over without affecting the
// lines after it. Readings come in listing order.
counter_listing parse_counter_listing(std::string_view saved);
