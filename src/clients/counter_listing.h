// The byte counters of the per-client counting rules, read from "iptables -v -n -x -L" output.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Listings of the counting rules: download marks match the client as destination, upload marks
// as source.
inline constexpr const char* kDownloadCounterCommand = "iptables -v -n -x -t mangle -L POSTROUTING";
inline constexpr const char* kUploadCounterCommand = "iptables -v -n -x -t mangle -L PREROUTING";

enum class counter_column { source, destination };

// One counting rule: the bytes it has seen and the client address it matches. The address
// points into the listing text.
struct counter_reading {
  std::string_view address;
  std::uint64_t bytes = 0;
};

// Reads a listing line by line. A line counts when it is a MARK rule of the usual shape (packets,
// bytes, target, protocol, options, two interfaces, source, destination) whose `column` address is
// a single dotted address; every other line (titles, headers, rules of another shape, subnets) is
// passed over without affecting the lines after it. Readings come in listing order.
std::vector<counter_reading> parse_counter_listing(std::string_view listing, counter_column column);
