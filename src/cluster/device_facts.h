// Facts about this gateway that the controller link reports and elects by: CPUs, memory, load,
// WAN address and prefix, public address, the controller's time, identity, neighbours on the WAN
// subnet and the DNS servers handed to clients.
//
// Commands run through the core's runner; every fact has a fallback instead of an error.
// Results are new values, so the threads that ask share no buffers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_table.h"
#include "uplink/queries.h"

// The outside service that answers with the address it sees, and the controller's time service.
inline constexpr const char* kPublicIpServiceUrl = "http://ip.varnholt.net/";
inline constexpr int kUtcTimePort = 8888;
inline constexpr const char* kUtcTimePath = "/ap/utctime";
inline constexpr int kFetchTimeoutS = 3;
inline constexpr std::size_t kFactLineMaxChars = 31;
inline constexpr std::size_t kDateLineMaxChars = 63;
inline constexpr std::size_t kScanLineMaxChars = 255;
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// Runs of characters other than blank, TAB and LF.
int count_words(std::string_view text);
// CPU columns of the header line of /proc/interrupts; 1 when it cannot be read.
int get_cpu_count();
// Total, used and free memory in KiB from the "Mem:" line of free; unchanged when none.
void get_mem_usage(int& total, int& used, int& free_kib);
// Load averages from /proc/loadavg; unchanged when it cannot be read.
void get_load_average(float& l1, float& l5, float& l15);
// Total memory in MB, 0 when unknown.
double vctrl_mem_total_mb();

// First IPv4 address of `name` as dotted text; "0.0.0.0" when it does not resolve.
std::string resolve_host_ipv4(std::string_view name);
// Public address an outside service reports; nullopt when it cannot be asked or the answer is
// not an IPv4 address.
std::optional<std::string> get_public_ip(std::string_view url = kPublicIpServiceUrl);
// The controller's time text from its time service on `host`; nullopt (logged) on failure.
std::optional<std::string> fetch_utc_time(std::string_view host);
// Sets the system clock from the controller's time; true when the date tool took it.
bool set_time_from_controller(std::string_view host);

// First IPv4 address other than the loopback and the LAN address; nullopt when none.
std::optional<std::string> get_wan_ip();
// Prefix length of that address as decimal text; nullopt when none.
std::optional<std::string> get_wan_prefix_len();

// The prefix text as a number 0 to 32; nullopt for anything else.
std::optional<int> parse_prefix_len(std::string_view prefix_text);
// Whether `address` lies in the subnet of `network` with the prefix; false when a text does not
// parse or the prefix is outside 0 to 32.
bool same_subnet(std::string_view address, std::string_view network, std::string_view prefix_text);
// The network address (address AND mask) as dotted text; nullopt when either does not parse.
std::optional<std::string> subnet_network(std::string_view address, std::string_view prefix_text);
// Dotted texts component by component; a longer digit run is greater. <0, 0, >0.
int dotted_number_compare(std::string_view a, std::string_view b);
void sort_ipv4_list(std::vector<std::string>& list);

// Addresses of complete ARP entries on the WAN subnet, sorted; nullopt when the table cannot be
// read. Callers hold arp_mutex.
std::optional<std::vector<std::string>> list_arp_neighbours(std::string_view prefix_text,
                                                            std::string_view wan_address,
                                                            const char* arp_path = kArpTablePath);
// The same for this gateway's WAN address and prefix, under `arp_mutex`; nullopt without a WAN
// address.
std::optional<std::vector<std::string>> scan_arp_neighbours(const char* arp_path = kArpTablePath);
// Live hosts of the WAN subnet by fping, sorted; {"Unavailable"} when fping cannot run.
std::vector<std::string> scan_subnet_fping(std::string_view prefix_text,
                                           std::string_view wan_address);

// The identity the link reports: LAN bridge, its MAC (upper-case pairs joined by "-"), model,
// and the DNS servers handed to clients. Replaced whole under its own lock.
struct vctrl_identity {
  std::string bridge;
  std::string own_mac;
  std::string model;
  std::string dns_text;
};
vctrl_identity current_identity();
// Reads bridge, MAC and model anew. With with_scan, also returns the fping scan of the WAN
// subnet (nullopt without a WAN address).
std::optional<std::vector<std::string>> refresh_identity(bool with_scan, int mac_attempts = 100);

// dhcp.lan.dhcp_option without its "6," prefix; "10.200.0.1" when unset, "Unavailable" when uci
// cannot run or the option is shorter than 4 characters.
std::string vctrl_get_lan_dns_option();
void refresh_lan_dns_option();
