// Shared inside src/clients only: rule builders and the iptables listing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/kernel_table.h"
#include "core/log.h"
#include "core/runner.h"

namespace clients_detail {

// The canonical dotted text of an IPv4 address text (iptables reads "010" as octal, the
// daemon's check as decimal: only the canonical form goes into a rule); nullopt when invalid.
std::optional<std::string> canonical_ipv4(std::string_view text);
// An interface name that may be placed into a rule: 1 to 15 letters, digits, '-', '_', '.'.
bool is_ifname(std::string_view name);

// Where removal reads the rule copies and filter handles: in-process from the kernel first, as
// the daemon does, or only through iptables-save and tc, for tests whose runner stands in for
// the system.
enum class rule_reads { kernel_first, listings_only };
void set_rule_reads(rule_reads reads);
rule_reads current_rule_reads();

// The saved rules of every table, as "iptables-save" prints them ("-A CHAIN ..."), by table.
struct iptables_listing {
  std::map<std::string, std::vector<std::string>, std::less<>> rules;
  // The chains each table declares (":NAME POLICY [p:b]"), by table.
  std::map<std::string, std::vector<std::string>, std::less<>> chains;
  // How many rules of `table` read exactly `saved` ("-A CHAIN ...").
  int count(std::string_view table, std::string_view saved) const;
  // How many rules read as `rule` does.
  int count(const client_rule& rule) const;
};
// The legacy tables this network namespace holds ("filter", "nat", ...).
std::vector<std::string> legacy_table_names();
// Reads the listing through the runner; nullopt when iptables-save cannot be started.
std::optional<iptables_listing> read_iptables_listing();
// Output of the counter listing command (counter_listing.h); nullopt when it cannot be started.
// Callers hold firewall_mutex.
std::optional<std::string> read_counter_text();

// One key of a u32 filter: the 32 bits at `offset` of the IP header, under `mask`.
struct tc_match {
  std::uint32_t key = 0;
  std::uint32_t mask = 0;
  int offset = 0;  // -1: a key line of another form
};
// One u32 filter of a "tc filter show" listing.
struct tc_filter {
  int prio = 0;
  std::string handle;  // "800::801", as "filter del ... handle" takes it
  std::vector<tc_match> matches;
};
// The filters of a listing that carry their own handle (hash tables and headers are passed over).
std::vector<tc_filter> parse_tc_filters(std::string_view listing);
// The filters of `dev` under `parent` ("1:0") as "tc filter show" lists them; nullopt when tc
// cannot be started.
std::optional<std::vector<tc_filter>> list_tc_filters(const std::string& dev,
                                                      std::string_view parent);
// The same filters dumped from the kernel over rtnetlink, in-process; nullopt when the device is
// not there or the dump fails.
std::optional<std::vector<tc_filter>> dump_tc_filters(const std::string& dev,
                                                      std::string_view parent);
// The filters through the dump, else the listing (rule_reads). Callers hold firewall_mutex.
std::optional<std::vector<tc_filter>> read_tc_filters(const std::string& dev,
                                                      std::string_view parent);

// Devices a client address is shaped on: the LAN bridge, or every guest Wi-Fi interface.
std::vector<std::string> shaping_devices(std::string_view address);

// Rules of one session as client_allow and client_deny take them.
struct session_rules {
  std::string address;  // canonical
  std::string download_text;
  std::string upload_text;
  std::string class_tag;
  std::string mark_tag;
};

// A session whose texts may reach tc (an invalid one never got rules).
bool shapeable(const session_rules& s);
// Appends what puts the shaping of `session` at its record's rates: its class replaced and its
// upload policers deleted by handle and added again, on each of its devices. The download
// filters stay (they carry no rate). Callers hold firewall_mutex.
void reshape_into(rule_batch& batch, const session_rules& session);
// Appends the admission of one client (device 0) or device (device 1) to `batch`; false (logged,
// nothing appended) when the address or a tag fails its check. Rates tc does not take leave the
// client unshaped (logged).
bool allow_into(rule_batch& batch, std::string_view address, std::string_view download_text,
                std::string_view upload_text, std::string_view class_tag, std::string_view mark_tag,
                int device);
struct block_tree;
// One iptables rule of a session, in its address-block chain of `tree`, and the command that
// deletes one copy of it. Without a tree: the rule in the chain the block chains hang off, where
// releases before them put it.
struct deletable_rule {
  client_rule rule;
  std::string deletion;
  const block_tree* tree = nullptr;
};
// The iptables rules admission adds for `s`, in the order it adds them, then the same rules
// where earlier releases put them (a firewall kept through an upgrade still holds those, and its
// sessions' removal must take them too); the counting rule of an invalid tag is left out (it was
// never added).
std::vector<deletable_rule> client_rules_of(const session_rules& s);
// How many copies of each of `rules` the firewall holds, in their order: counted in the kernel's
// tables where they hold the chains the rules' trees hang off (a block chain not there holds no
// copy), else from iptables-save (the first time logged, with why). nullopt when neither can be
// read. Callers hold firewall_mutex.
std::optional<std::vector<int>> rule_copies(const std::vector<deletable_rule>& rules);

// Appends the deletion of every copy of the iptables rules of `sessions` that `listing` holds.
void deny_iptables_into(rule_batch& batch, const iptables_listing& listing,
                        const std::vector<session_rules>& sessions);

// Walled-garden entries for `hosts` (addresses or names), mode 1 add, 2 remove, in one listing
// and one batch; the same rules as one walled_garden_entry call per host in that order.
void walled_garden_apply(int mode, const std::vector<std::string>& hosts);

}  // namespace clients_detail
