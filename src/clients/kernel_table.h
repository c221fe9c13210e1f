// The legacy iptables tables as the kernel holds them, read in-process through getsockopt on a
// raw socket (the read iptables-save makes, without its process and text), and what the counting
// and chain checks need from their entries.
#pragma once

// The kernel's ABI; <arpa/inet.h> first, so its definitions and the kernel's do not clash.
#include <arpa/inet.h>
#include <linux/netfilter_ipv4/ip_tables.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clients/counter_listing.h"

// Largest table a read takes; the mangle table of the largest LAN is about 5 MB.
inline constexpr std::size_t kKernelTableMaxBytes = std::size_t{128} << 20;

// One table: its chains' places (hook entries and underflows) and its entries as the kernel
// lays them out, one ipt_entry after another.
class kernel_table {
 public:
  kernel_table(const ipt_getinfo& info, std::unique_ptr<unsigned char[]> buffer)
      : info_(info), buffer_(std::move(buffer)) {}
  const ipt_getinfo& info() const { return info_; }
  std::span<const unsigned char> entries() const {
    return {buffer_.get() + offsetof(ipt_get_entries, entrytable), info_.size};
  }

 private:
  ipt_getinfo info_;
  std::unique_ptr<unsigned char[]> buffer_;  // ipt_get_entries, then info_.size bytes of entries
};

// Reads the legacy table `name` ("mangle", "filter"). nullopt, with `error` saying why, when
// the socket cannot be made (no CAP_NET_RAW), the kernel refuses (no CAP_NET_ADMIN, no legacy
// tables), the table is larger than kKernelTableMaxBytes or keeps changing while it is read.
std::optional<kernel_table> read_kernel_table(const char* name, std::string& error);

// The counting rules of a mangle table's entries, chosen as parse_counter_listing chooses them
// from the saved text: rules of PREROUTING and POSTROUTING and of the address-block chains below
// them with the MARK target that match one address, not negated, on the side of their
// direction; in table order. nullopt when the entries are malformed: a size or offset outside
// them, a chain that does not end at its policy, two built-in chains that overlap.
std::optional<counter_listing> kernel_counting_rules(const ipt_getinfo& info,
                                                     std::span<const unsigned char> entries);

// One rule of an admitted client as admission adds it: in `chain`, the client's address as a /32
// source or destination, and an ACCEPT verdict or a MARK target setting `mark` under the whole
// mask.
struct client_rule {
  std::string table;
  std::string chain;
  std::uint32_t address = 0;  // host order
  bool by_source = true;
  std::optional<std::uint32_t> mark;  // nullopt: ACCEPT
};

// How many entries of `rule.chain` are `rule` and nothing more: no match, protocol, interface,
// fragment or goto flag and no negation; the copies iptables-save prints as the rule's own text.
// nullopt when the entries are malformed or the table has no such chain.
std::optional<int> kernel_rule_copies(const ipt_getinfo& info,
                                      std::span<const unsigned char> entries,
                                      const client_rule& rule);

// The names of the table's own chains (from the ERROR entries that head them), in table order;
// nullopt when the entries are malformed.
std::optional<std::vector<std::string>> kernel_user_chains(std::span<const unsigned char> entries);
// The same chains, each with the number of rules it holds (its RETURN tail not counted).
struct kernel_chain {
  std::string name;
  int rules = 0;
};
std::optional<std::vector<kernel_chain>> kernel_user_chain_rules(
    std::span<const unsigned char> entries);
