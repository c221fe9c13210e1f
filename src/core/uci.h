// Fronts of the platform's uci settings store and of the DNS server's configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kDnsmasqConfPath = "/etc/dnsmasq.conf";
inline constexpr std::size_t kUciValueMaxChars = 79;
// The gateway's own LAN address, handed to clients as their DNS server when none is stored.
inline constexpr const char* kLanGatewayAddress = "10.200.0.1";
inline constexpr std::size_t kGuestEncryptionMaxChars = 31;

// First line of "uci -q get <path>": empty when the option is missing, nullopt when uci could not
// be started.
std::optional<std::string> uci_get(std::string_view path);

// dhcp.lan.dhcp_option as uci prints it ("6,addr,addr"); "10.200.0.1" when missing or empty;
// "Unavailable" when uci cannot be started.
std::string uci_get_lan_dns_option();

// True when the guest network's encryption is exactly "none".
bool guest_wifi_is_open();

// Sets `path` to `value` unless it already holds exactly `value`. `changed` tells whether a set
// ran. Returns 0, or 1 when the set could not be started.
int uci_set_if_changed(std::string_view path, std::string_view value, int& changed);

// The same for values that must never meet a shell (the controller's): uci is started without
// one, the option and the value joined by "=" into one argument.
int uci_set_if_changed_noshell(std::string_view path, std::string_view value, int& changed);
int uci_delete_noshell(std::string_view path);
// The same for secrets (a Wi-Fi key, a password), which must not show as an argument in the
// process list: the set goes to "uci batch" on its standard input. A value with a line feed,
// a carriage return or a NUL (which would end the batch line) is refused: nothing runs and 1
// is returned.
int uci_set_secret_if_changed(std::string_view path, std::string_view value, int& changed);
// The batch line of that set: "set PATH=VALUE", the value quoted as in a config file.
std::string uci_batch_set_line(std::string_view path, std::string_view value);

// Adds `value` to the list `path` unless the list already holds it; the other entries stay.
// Returns 0, or 1 when uci could not be started.
int uci_add_list_if_missing(std::string_view path, std::string_view value, int& changed);

// "uci delete", "uci add <config> rule", "uci commit" (an empty config commits everything).
// Each returns 0 when the command was started, 1 when not.
int uci_delete(std::string_view path);
int uci_add_rule(std::string_view config);
int uci_commit(std::string_view config);
// Runs a whole command line built from constant texts with its output discarded.
int run_quiet(std::string_view command);

// Replaces every line of the DNS server configuration that contains `key` by `line` (which ends
// with its one line feed), or appends "strict-order" and `line` when none does. The file is
// replaced atomically; every other line is kept. A `line` with an inner line feed is refused.
// Returns false when nothing was written.
bool dnsmasq_conf_set(std::string_view key, std::string_view line,
                      const std::string& path = kDnsmasqConfPath);
// The same without the "strict-order" line.
bool dnsmasq_conf_set_noorder(std::string_view key, std::string_view line,
                              const std::string& path = kDnsmasqConfPath);
