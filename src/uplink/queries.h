// What the daemon asks the platform about its bridge, Wi-Fi, firewall, DNS and memory, and the
// few start-up adjustments of the Wi-Fi and firewall settings.
//
// Every query runs its command through the core's runner, ignores the exit status and gives its
// fallback value when the command cannot be started. None of them logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kDefaultLanBridge = "br-lan";
inline constexpr const char* kDefaultWifiIface = "wlan0";
inline constexpr const char* kNoRadioChannel = "0";
// The mobility domain shared by every gateway of a site, so clients roam with fast transition.
inline constexpr const char* kMobilityDomain = "b5tt";

inline constexpr std::size_t kLanBridgeMaxChars = 31;
inline constexpr std::size_t kRadioChannelMaxChars = 15;
inline constexpr std::size_t kNasSuffixDigits = 11;
inline constexpr std::size_t kDnsmasqUpstreamMaxChars = 63;
inline constexpr std::size_t kMemTotalMaxChars = 31;
inline constexpr const char* kCpuinfoPath = "/proc/cpuinfo";
inline constexpr const char* kDefaultBoardModel = "Linksys AC1200";
inline constexpr std::size_t kCpuinfoLineMaxChars = 511;

// The board: the value of the last "machine" line of the CPU information, else "Linksys AC1200".
std::string get_board_model(const char* cpuinfo_path = kCpuinfoPath);

// Name of the first bridge "brctl show" lists; "br-lan" when there is none.
std::string get_lan_bridge();

// Wi-Fi interfaces iwinfo lists, without virtual ones (names containing "-"). {"wlan0"} when
// iwinfo cannot be started; empty when it lists nothing.
std::vector<std::string> list_wireless_ifaces();

// Configured channel of the Wi-Fi section radio<n>, without its line feed; "0" when none is
// configured or uci cannot be started.
std::string get_radio_channel(int n);

// {"wifi_devices":[...]}: per radio of /sys/class/ieee80211, in listing order, its band, enabled
// frequencies and channel numbers and the configured channel of the radio section of the same
// position ("selected" is empty when none is configured).
std::string get_wifi_devices_json();

// Eleven random decimal digits; nullopt when the command cannot be started or prints nothing.
std::optional<std::string> random_digits11();

// Switches on 802.11r/k/v with the shared mobility domain on the interface sections
// default_radio0 .. default_radio<N-1> (N = ifaces.size()) that do not have it yet; commits the
// wireless settings and reloads Wi-Fi when any section changed.
void enable_fast_roaming(const std::vector<std::string>& ifaces);

// Appends the "Allow SSH", "Allow DHCP" and "BlockAll" LAN rules to the platform firewall
// settings unless the last rule is already "BlockAll".
void ensure_lan_block_rules();

// Changes radio0's htmode from "VHT80" or unset to "HT40+" and reloads Wi-Fi.
void fix_radio0_htmode();

// True when the nat chain PRE_LOGOFF holds the logout rule (a line with "1.0.0.0").
bool logoff_rule_present();

// False when the listing `command` reports "No chain/target/match"; true otherwise, also when it
// cannot be started. Callers join the listing's error output to its standard output.
bool chain_exists(const std::string& command);

// True when a line of the output of `command` contains `text`; false when none does or it cannot
// be started.
bool command_output_contains(std::string_view text, const std::string& command);

// Host name of the first DNS server entry "/name/address" of dhcp.@dnsmasq[0].server; empty
// when there is none or uci cannot be started.
std::string get_dnsmasq_upstream();

// WAN device: network.wan._orig_ifname, else network.wan.ifname, else network.wan.device
// (possibly empty). nullopt when uci cannot be started.
std::optional<std::string> uci_get_wan_ifname();

// Total memory in MB from /proc/meminfo's MemTotal line; 0 when unknown.
double get_mem_total_mb();
