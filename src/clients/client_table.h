// The client table: one record per client address of the LAN and the guest networks, created
// once at start-up and never removed or moved. A session lives in the record of its address.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kNoAddress = "0.0.0.0";
inline constexpr const char* kZeroMac = "00-00-00-00-00-00";
// Rate text both directions fall back to when a quota would last two seconds or less.
inline constexpr const char* kSlowRateText = "512kbit";
inline constexpr std::int32_t kSlowRate = 524288;
inline constexpr const char* kArpTablePath = "/proc/net/arp";

// One client address and the session held in it. Texts that may be absent are empty then.
// Guarded by client_table_mutex; address and the four tags never change after creation.
struct client_record {
  client_record* next = nullptr;  // creation order; null at the tail
  std::string user;
  std::string address;
  std::string session_address = kNoAddress;
  std::string mac = kZeroMac;
  std::string class_tag_login;
  std::string mark_tag_login;
  std::string download_text;
  std::string upload_text;
  std::string class_tag;
  std::string mark_tag;
  std::int32_t time_left = 0;
  std::int32_t session_time = 0;
  std::uint64_t download_delta = 0;
  std::uint64_t upload_delta = 0;
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_base = 0;
  std::uint64_t upload_base = 0;
  std::int64_t last_tick = 0;
  timeval upload_sample{};
  timeval download_sample{};
  std::int32_t no_time_limit = 0;
  std::int32_t idle_left = 0;
  std::int32_t upload_rate = 0;
  std::int32_t download_rate = 0;
  std::uint64_t quota = 0;
  std::int32_t no_data_limit = 0;
  std::string extra_text;
  std::string acct_session_id;
  std::uint16_t interim_interval = 0;
  std::int64_t last_interim = 0;
  std::int32_t active = 0;
};

// Serialises every lookup and update of the records. Never held while waiting for
// firewall_mutex: take firewall_mutex first. Recursive, so a caller may hold it around the
// operations below.
extern std::recursive_mutex client_table_mutex;

// Forgets every record (called once at start-up, before any record exists) and zeroes the count.
void client_table_reset();
// Creates a free record for `address` at the tail; the texts are copied.
client_record* client_table_add(std::string_view address, std::string_view class_tag_login,
                                std::string_view mark_tag_login, std::string_view class_tag,
                                std::string_view mark_tag);
client_record* client_table_head();
std::size_t client_table_size();

std::int32_t active_count_get();
void active_count_set(std::int32_t count);

// True while the record holds a running session that was started from an address (a session
// known only by MAC has the session address "0.0.0.0").
inline bool address_session_running(const client_record& record) {
  return record.active == 1 && record.session_address != kNoAddress;
}

// The record serving `address` (exact text); "0.0.0.0" never matches.
client_record* client_table_find_ip(std::string_view address);
// The first record, in creation order, whose MAC equals `mac` and whose address is not
// "0.0.0.0"; the zero MAC finds the first free record.
client_record* client_table_find_mac(std::string_view mac);

// Starts a session in the record of `address`; null (nothing changed) when there is none.
client_record* client_session_start(std::string_view user, std::string_view address,
                                    std::string_view session_address, std::string_view mac,
                                    std::string_view download_text, std::string_view upload_text,
                                    std::uint64_t download_total, std::uint64_t upload_total,
                                    std::int32_t time_left, std::uint64_t quota,
                                    std::string_view extra_text, int reserved, int active);
// Starts a session known only by MAC (hand-over): the record of `address` unless it holds a
// session started from an address, else the record of `mac`, else the first inactive record.
client_record* client_session_start_mac(std::string_view user, std::string_view address,
                                        std::string_view mac, std::string_view download_text,
                                        std::string_view upload_text, std::uint64_t download_total,
                                        std::uint64_t upload_total, std::int32_t time_left,
                                        std::uint64_t quota, std::string_view extra_text);
// Makes the record free; totals, times, rates and tags keep their values.
void client_session_clear(client_record* record);
// Clears the record when the table serves its address.
void client_session_end(client_record* record);

// Pseudo-random integer from low to high, both included.
int random_in_range(int low, int high);
// A new Acct-Session-Id: "%e%m%y%H%M%S" of `now` (UTC) and two digits 20..99, never one that
// was handed out before for the same second.
std::string make_acct_session_id(std::time_t now);

// First bridge "brctl show" lists, or "br-lan".
std::string bridge_name_get();
// Serialises every read of the kernel's ARP table.
extern std::mutex arp_mutex;
// MAC of the first ARP-table entry for `address`, as the kernel prints it; nullopt when there is
// none. Callers hold arp_mutex.
std::optional<std::string> arp_mac_for_ip(std::string_view address,
                                          const char* arp_path = kArpTablePath);
// The same answer as arp_mac_for_ip on the kernel's table, asked for this one address over
// rtnetlink: the cost does not grow with the table. Needs no lock.
std::optional<std::string> neighbour_mac_for_ip(std::string_view address);
// Address the ARP table holds for `mac` (upper-case pairs joined by "-") on the LAN bridge.
// Callers hold arp_mutex.
std::optional<std::string> arp_ip_for_mac(std::string_view mac,
                                          const char* arp_path = kArpTablePath);
