// The gateway's additions to the DNS and DHCP server: walled-garden names opened when the
// server takes their addresses from an upstream answer, the lease records of the station FIFO,
// and the walled-garden chains at the server's start.
//
// The server is single-threaded and answers TCP queries in forked children: what the additions
// remember of opened addresses lives in memory shared with those children.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/strutil.h"

inline constexpr std::size_t kWhitelistLineMaxChars = 254;
inline constexpr std::size_t kLeaseRecordMaxChars = 79;
inline constexpr std::size_t kMacBytes = 6;
// Longest name a question may carry; a longer or odd one opens nothing (logged).
inline constexpr std::size_t kDnsNameMaxChars = 253;
// Addresses one answer may open; the rest of a larger answer is skipped (logged).
inline constexpr int kAnswerAddressesMax = 32;
// Opened addresses remembered over the server's run (entry and address, 8 bytes each).
inline constexpr std::size_t kOpenedAddressesMax = 65536;
// Certificate-validation hosts of public certificate authorities, reachable before login
// (deployment setting).
inline constexpr const char* kCertificatePatterns[] = {
    "*.digicert.com", "digicert.com",     "*.lencr.org",    "lencr.org",       "*.sectigo.com",
    "sectigo.com",    "*.globalsign.com", "globalsign.com", "*.usertrust.com", "*.identrust.com"};

// "|MAC|address|milliseconds|": the MAC as upper-case pairs joined by "-"; nullopt unless the
// hardware address has kMacBytes bytes.
std::optional<std::string> format_lease_record(std::span<const unsigned char> hardware_address,
                                               std::uint32_t address_host_order,
                                               std::uint64_t milliseconds);
// Milliseconds since the epoch.
std::uint64_t epoch_milliseconds();

// One iptables command as its words (what follows "iptables").
using iptables_words = std::vector<std::string>;
// The three rules that open `address` for a name that matched `pattern`.
std::vector<iptables_words> answered_address_rules(std::string_view address, std::string_view name,
                                                   std::string_view pattern);
// The three rules of an address line of the list.
std::vector<iptables_words> address_line_rules(std::string_view address);

// Where the additions' own lines go (the server's log; syslog until set).
using dns_log_sink = void (*)(int priority, const char* text);
void set_dns_log_sink(dns_log_sink sink);
void dns_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

class dns_additions {
 public:
  struct paths {
    std::string whitelist = kWhitelistPath;
    std::string lease_fifo = kLeaseFifoPath;
  };
  explicit dns_additions(paths p);
  dns_additions() : dns_additions(paths{}) {}
  ~dns_additions();
  dns_additions(const dns_additions&) = delete;
  dns_additions& operator=(const dns_additions&) = delete;

  // The walled-garden chains (when missing), the address lines' rules, the list's names and
  // patterns followed by the certificate patterns.
  void start();
  // Creates the lease FIFO (mode 0600) unless it exists.
  void create_lease_fifo() const;
  // The question of the answer being read: later answers are matched against this name.
  void question(std::string_view name);
  // An A record of that answer: opens `address` when the question matches an entry that has not
  // opened it yet.
  void answer(std::uint32_t address_host_order);
  // Writes the lease record, with its NUL, into the FIFO; no reader, no record (logged).
  void lease(std::span<const unsigned char> hardware_address, std::uint32_t address_host_order,
             std::uint64_t milliseconds) const;

  const std::vector<std::string>& entries() const { return entries_; }
  // Index of the first entry that matches `name`, or -1.
  int first_match(std::string_view name) const;

 private:
  struct opened;  // the shared table
  void load_list();
  bool is_opened(int entry, std::uint32_t address) const;
  void mark_opened(int entry, std::uint32_t address);

  paths paths_;
  std::vector<std::string> entries_;
  std::string question_;  // empty when the question opens nothing
  int question_entry_ = -1;
  int answer_addresses_ = 0;
  opened* opened_ = nullptr;
  bool table_full_logged_ = false;
};
