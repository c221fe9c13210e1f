// The walled garden (hosts every client may reach before login) and the device whitelist
// (devices let through without login).
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/runner.h"

inline constexpr const char* kDevWhitelistPath = "/etc/devwhitelist.txt";
inline constexpr int kWalledGardenAdd = 1;
inline constexpr int kWalledGardenRemove = 2;
// Longest line of the list files; longer lines are skipped.
inline constexpr std::size_t kListLineMaxChars = 254;

// Adds (mode 1) or removes (mode 2) the walled-garden rules of `host`: a dotted address, or a
// name whose every IPv4 address (in answer order) is added or removed. An entry added twice
// exists once. Other modes and names that do not resolve change nothing. Returns 1.
int walled_garden_entry(int mode, std::string_view host);

// Mode 1: every address line of the walled-garden list file is added; mode 2: removed. Host
// names and patterns are left to the DNS server additions. A missing file is skipped.
void walled_garden_file_apply(int mode, const std::string& path = kWhitelistPath);
// Mode 1: address lines of the device whitelist get the four accepts of a device and MAC lines
// join the in-memory whitelist; mode 2: the MAC lines leave it. A missing file is skipped.
// Callers hold firewall_mutex; this takes mac_whitelist_mutex.
void device_whitelist_apply(int mode, const std::string& path = kDevWhitelistPath);

// Name lookup behind walled_garden_entry: IPv4 addresses as dotted texts, in answer order.
using host_resolver = std::vector<std::string> (*)(std::string_view name);
std::vector<std::string> resolve_ipv4(std::string_view name);
void set_host_resolver(host_resolver resolver);  // nullptr restores resolve_ipv4; tests only

// One device of the whitelist.
struct mac_whitelist_entry {
  std::string mac;           // lower-case pairs joined by ':'
  std::string last_address;  // where the device was last admitted; empty when not yet
};

// Guards the in-memory device whitelist. Taken after firewall_mutex when both are held.
extern std::mutex mac_whitelist_mutex;
// Callers of these hold mac_whitelist_mutex. Nodes never move while they are in the list.
mac_whitelist_entry* mac_whitelist_add(std::string_view mac, std::string_view address);
mac_whitelist_entry* mac_whitelist_find(std::string_view mac);
void mac_whitelist_remove(mac_whitelist_entry* node);  // a node not in the list is left alone
std::size_t mac_whitelist_count();
