// The byte counters of the per-client counting rules: read once a pass from the kernel's mangle
// table, or from one "iptables-save -c -t mangle" where the kernel's table cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Saves the mangle table with the packet and byte counts of every rule: the one read the
// accounting pass makes, whatever the number of sessions.
inline constexpr const char* kCounterListingCommand = "iptables-save -c -t mangle";

// How the names of the mangle table's address-block chains begin, below PREROUTING (upload
// counting rules, by source) and POSTROUTING (download, by destination).
inline constexpr std::string_view kUploadBlockPrefix = "HS_UP_";
inline constexpr std::string_view kDownloadBlockPrefix = "HS_DN_";

// One counting rule: the bytes it has seen and the client address it matches.
struct counter_reading {
  std::uint32_t address = 0;  // host byte order
  std::uint64_t bytes = 0;
  friend bool operator==(const counter_reading&, const counter_reading&) = default;
};

struct counter_listing {
  std::vector<counter_reading> download;  // POSTROUTING MARK rules, by destination address
  std::vector<counter_reading> upload;    // PREROUTING MARK rules, by source address
};

// Reads the saved rules of the mangle table line by line. A rule counts when it is in
// PREROUTING or POSTROUTING or a block chain below them, its target is MARK and it matches one
// address (not negated, not a subnet) on the side of its direction; every other line is passed
// over without affecting the lines after it. Readings come in listing order.
counter_listing parse_counter_listing(std::string_view saved);

// Where the counters come from.
enum class counter_road {
  kernel_first,  // the kernel's table; the listing command where that read fails
  listing_only,  // the listing command (tests whose runner answers it)
};

// The counter read of the accounting pass. The kernel's legacy mangle table is read only where
// the hotspot firewall's own chains are in the legacy tables (an nft-only platform holds its
// rules elsewhere); otherwise, or when the read fails, the listing command is read, with one log
// line the first time.
class counter_reader {
 public:
  explicit counter_reader(counter_road road) : road_(road) {}
  // The counting rules now; nullopt when neither read works. Callers hold firewall_mutex.
  std::optional<counter_listing> read();

 private:
  std::optional<counter_listing> read_kernel(std::string& why);

  counter_road road_;
  bool chains_seen_ = false;  // the legacy filter table held the firewall's chain once
  bool fallback_logged_ = false;
};
