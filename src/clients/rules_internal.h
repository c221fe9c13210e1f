// Shared inside src/clients only: rule builders and the iptables listing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runner.h"

namespace clients_detail {

// The canonical dotted text of an IPv4 address text (iptables reads "010" as octal, the
// daemon's check as decimal: only the canonical form goes into a rule); nullopt when invalid.
std::optional<std::string> canonical_ipv4(std::string_view text);
// An interface name that may be placed into a rule: 1 to 15 letters, digits, '-', '_', '.'.
bool is_ifname(std::string_view name);
// A value fit for a log line: control characters shown as '?', cut to 80 characters.
std::string for_log(std::string_view value);

// The saved rules of every table, as "iptables-save" prints them ("-A CHAIN ..."), by table.
struct iptables_listing {
  std::map<std::string, std::vector<std::string>, std::less<>> rules;
  // How many rules of `table` read exactly `saved` ("-A CHAIN ...").
  int count(std::string_view table, std::string_view saved) const;
};
// Reads the listing through the runner; nullopt when iptables-save cannot be started.
std::optional<iptables_listing> read_iptables_listing();
// Output of a counter listing command (counter_listing.h); nullopt when it cannot be started.
// Callers hold firewall_mutex.
std::optional<std::string> read_counter_text(const char* command);
// "0x4268/0xffffffff": how iptables-save prints the mark a "--set-mark" tag sets.
std::string saved_mark(std::string_view tag);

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
// Every running session, with its canonical address. Takes client_table_mutex.
std::vector<session_rules> running_sessions();
// Clears the shaping filters of `dev`, deletes the class `class_gone` when it is a tag, and puts
// back the class and filters of each shapeable session of `sessions` shaped on `dev`.
void shaping_reset_into(rule_batch& batch, const std::string& dev,
                        const std::vector<session_rules>& sessions,
                        std::string_view class_gone = {});

// Appends the admission of one client (device 0) or device (device 1) to `batch`; false (logged,
// nothing appended) when the address or a tag fails its check. Rates tc does not take leave the
// client unshaped (logged).
bool allow_into(rule_batch& batch, std::string_view address, std::string_view download_text,
                std::string_view upload_text, std::string_view class_tag, std::string_view mark_tag,
                int device);
// Appends the deletion of every copy of the iptables rules of `sessions` that `listing` holds.
void deny_iptables_into(rule_batch& batch, const iptables_listing& listing,
                        const std::vector<session_rules>& sessions);

// Walled-garden entries for `hosts` (addresses or names), mode 1 add, 2 remove, in one listing
// and one batch; the same rules as one walled_garden_entry call per host in that order.
void walled_garden_apply(int mode, const std::vector<std::string>& hosts);

}  // namespace clients_detail
