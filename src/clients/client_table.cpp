/*
 * Holds the client records and writes sessions into them. Records are added per address, chained
 * in the order of adding and indexed by address; a session start picks an existing record and
 * fills it, and a session end empties it for reuse. One mutex guards the table, but lookups
 * release it on return, so a caller that goes on to use a record's fields has to hold it too.
 * Helpers make the accounting session ids and translate between IP and MAC through the ARP table.
 */
#include "clients/client_table.h"

#include <bitset>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <random>
#include <unordered_map>

#include "core/globals.h"
#include "core/runner.h"
#include "core/strutil.h"

// Recursive because functions that hold it call others that lock it again, as client_session_end
// does with client_session_clear.
std::recursive_mutex client_table_mutex;

namespace {

// Records live in a deque: push_back never moves them, so pointers stay valid for the run.
std::deque<client_record> g_records;
std::unordered_map<std::string, client_record*> g_by_address;
client_record* g_tail = nullptr;
// Starting or ending a session here leaves this count alone; callers keep it through
// active_count_set.
std::atomic<std::int32_t> g_active_clients{0};

// Both ends have two digits, and the range gives 80 ids per second.
constexpr int kIdSuffixLow = 20;
constexpr int kIdSuffixHigh = 99;

timeval now_timeval() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

// Leading decimal number of a rate text as a signed 32-bit value (0 without leading digits).
std::int64_t leading_number(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Checked after every digit, so n stays far inside 64 bits however long the number is;
    // "10mbit" gives 10.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return n;
}

// The platform's 32-bit arithmetic wraps; do the same without undefined behaviour.
std::int32_t wrap32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

client_record* find_ip_locked(std::string_view address) {
  if (address == kNoAddress) return nullptr;
  auto it = g_by_address.find(std::string(address));
  return it == g_by_address.end() ? nullptr : it->second;
}

client_record* find_mac_locked(std::string_view mac) {
  for (auto& r : g_records)
    if (r.mac == mac && r.address != kNoAddress) return &r;
  return nullptr;
}

// Steps common to both session starts, after the record was chosen.
void fill_session(client_record& r, std::string_view user, std::string_view session_address,
                  std::string_view mac, std::string_view download_text,
                  std::string_view upload_text, std::uint64_t download_total,
                  std::uint64_t upload_total, std::int32_t time_left, std::uint64_t quota,
                  std::string_view extra_text, int active) {
  std::time_t now = std::time(nullptr);
  r.acct_session_id = make_acct_session_id(now);
  r.user = user;
  r.session_address = session_address;
  r.mac = mac;
  r.download_delta = r.upload_delta = 0;
  // Total and base start from the same carried-over count, so their difference starts at 0.
  r.download_total = r.download_base = download_total;
  r.upload_total = r.upload_base = upload_total;
  r.last_tick = now;
  r.upload_sample = r.download_sample = now_timeval();
  r.idle_left = g_idle_timeout.load();
  r.time_left = time_left;
  r.session_time = 0;
  r.quota = quota;
  r.no_time_limit = time_left == 0 ? 1 : 0;
  std::int64_t d = leading_number(download_text);
  std::int64_t u = leading_number(upload_text);
  if (quota == 0) {
    r.no_data_limit = 1;
    r.download_rate = wrap32(d * 1024);
    r.upload_rate = wrap32(u * 1024);
    r.download_text = download_text;
    r.upload_text = upload_text;
  } else {
    r.no_data_limit = 0;
    // The quota has to exceed twice the sum of both rate numbers times 128. With 1024 and 512 that
    // is 2 * (131072 + 65536) = 393216: a quota of 393217 keeps the given rates, while 393216
    // starts the session at the slow rate.
    std::int64_t full =
        wrap32(2 * static_cast<std::int64_t>(wrap32(wrap32(d * 128) + wrap32(u * 128))));
    if (quota > static_cast<std::uint64_t>(full)) {
      r.download_text = download_text;
      r.upload_text = upload_text;
      r.download_rate = wrap32(d * 128);
      r.upload_rate = wrap32(u * 128);
    } else {
      r.download_text = r.upload_text = kSlowRateText;
      r.download_rate = r.upload_rate = kSlowRate;
    }
  }
  r.extra_text = extra_text;
  r.active = active;
}

}  // namespace

// Frees the records, so pointers handed out earlier are dead afterwards, and the index and the
// tail have to go with them.
void client_table_reset() {
  std::lock_guard lock(client_table_mutex);
  g_records.clear();
  g_by_address.clear();
  g_tail = nullptr;
  g_active_clients = 0;
}

client_record* client_table_add(std::string_view address, std::string_view class_tag_login,
                                std::string_view mark_tag_login, std::string_view class_tag,
                                std::string_view mark_tag) {
  std::lock_guard lock(client_table_mutex);
  client_record& r = g_records.emplace_back();
  r.address = address;
  r.class_tag_login = class_tag_login;
  r.mark_tag_login = mark_tag_login;
  r.class_tag = class_tag;
  r.mark_tag = mark_tag;
  r.upload_sample = r.download_sample = now_timeval();
  if (g_tail) g_tail->next = &r;
  g_tail = &r;
  g_by_address.emplace(r.address, &r);  // the first record of an address wins
  return &r;
}

client_record* client_table_head() {
  std::lock_guard lock(client_table_mutex);
  return g_records.empty() ? nullptr : &g_records.front();
}

std::size_t client_table_size() {
  std::lock_guard lock(client_table_mutex);
  return g_records.size();
}

std::int32_t active_count_get() { return g_active_clients.load(); }
void active_count_set(std::int32_t count) { g_active_clients = count; }

client_record* client_table_find_ip(std::string_view address) {
  std::lock_guard lock(client_table_mutex);
  return find_ip_locked(address);
}

client_record* client_table_find_mac(std::string_view mac) {
  std::lock_guard lock(client_table_mutex);
  return find_mac_locked(mac);
}

client_record* client_session_start(std::string_view user, std::string_view address,
                                    std::string_view session_address, std::string_view mac,
                                    std::string_view download_text, std::string_view upload_text,
                                    std::uint64_t download_total, std::uint64_t upload_total,
                                    std::int32_t time_left, std::uint64_t quota,
                                    std::string_view extra_text, int /*reserved*/, int active) {
  std::lock_guard lock(client_table_mutex);
  client_record* r = find_ip_locked(address);
  // Sessions go only into records that client_table_add made, so an unknown address gives nullptr.
  // A session already running in the record is overwritten.
  if (!r) return nullptr;
  fill_session(*r, user, session_address, mac, download_text, upload_text, download_total,
               upload_total, time_left, quota, extra_text, active);
  return r;
}

// Tries three choices in turn: the record of the address unless a session runs in it, then the
// first record with this MAC, even an active one, then the first inactive one. The chosen record
// keeps its own address, which may differ from the one passed in, so callers must go by the
// returned record. nullptr means that none of the three was found.
client_record* client_session_start_mac(std::string_view user, std::string_view address,
                                        std::string_view mac, std::string_view download_text,
                                        std::string_view upload_text, std::uint64_t download_total,
                                        std::uint64_t upload_total, std::int32_t time_left,
                                        std::uint64_t quota, std::string_view extra_text) {
  std::lock_guard lock(client_table_mutex);
  client_record* r = find_ip_locked(address);
  if (r && address_session_running(*r)) r = nullptr;
  if (!r) r = find_mac_locked(mac);
  if (!r) {
    for (auto& c : g_records)
      if (c.active == 0) {
        r = &c;
        break;
      }
  }
  if (!r) return nullptr;
  fill_session(*r, user, kNoAddress, mac, download_text, upload_text, download_total, upload_total,
               time_left, quota, extra_text, 1);
  return r;
}

// The record stays in the table with its address, tags and counters. Setting active to 0 puts it
// up for reuse, and the zero MAC keeps a search for the former client from finding it.
void client_session_clear(client_record* record) {
  if (!record) return;
  std::lock_guard lock(client_table_mutex);
  record->active = 0;
  record->user.clear();
  record->mac = kZeroMac;
  record->session_address = kNoAddress;
  record->download_text.clear();
  record->upload_text.clear();
  record->extra_text.clear();
  record->acct_session_id.clear();
}

void client_session_end(client_record* record) {
  if (!record) return;
  std::lock_guard lock(client_table_mutex);
  auto it = g_by_address.find(record->address);
  if (it != g_by_address.end()) client_session_clear(record);
}

int random_in_range(int low, int high) {
  // Also covers low > high, which the distribution does not accept.
  if (low >= high) return low;
  // Seeded once from the kernel: reseeding with the time made every id of a second alike.
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_int_distribution<int>(low, high)(gen);
}

std::string make_acct_session_id(std::time_t now) {
  static std::mutex m;
  static std::time_t second = 0;
  static std::bitset<kIdSuffixHigh + 1> used;
  std::lock_guard lock(m);
  // A clock set back, or a second borrowed ahead, leaves the stored second and its taken suffixes
  // in force, so ids do not repeat. When second 100 runs out and 101 is borrowed, a call at 101
  // draws from what is left of 101.
  if (now > second) {
    second = now;
    used.reset();
  }
  if (used.count() == kIdSuffixHigh - kIdSuffixLow + 1) {
    // Every suffix of this second is taken: borrow the next second rather than repeat an id.
    ++second;
    used.reset();
  }
  int suffix;
  // Ends because the check above left at least one suffix free.
  do suffix = random_in_range(kIdSuffixLow, kIdSuffixHigh);
  while (used.test(static_cast<std::size_t>(suffix)));
  used.set(static_cast<std::size_t>(suffix));
  std::tm tm{};
  gmtime_r(&second, &tm);
  // Day padded with a blank, month, two-digit year, hour, minute, second.
  char text[64];
  // Each field is two characters wide, so with the suffix an id is 14 long.
  std::snprintf(text, sizeof text, "%2d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text) + std::to_string(suffix);
}

std::string bridge_name_get() {
  // Port lines of brctl start with a tab and are dropped, then the heading; with several bridges
  // the first one listed counts.
  auto line = command_first_line(
      "brctl show |  grep -v '^\t' | awk '{print $1}' | awk '{if(NR>1)print}'", 31);
  if (!line || line->empty()) return "br-lan";
  return *line;
}

std::mutex arp_mutex;

std::optional<std::string> arp_mac_for_ip(std::string_view address, const char* arp_path) {
  FILE* f = std::fopen(arp_path, "r");
  if (!f) return std::nullopt;
  std::optional<std::string> found;
  int c;
  // Skips the heading line; an empty file leaves c at EOF and the scan below does not start.
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
  }
  // Entries of every interface count, and the flags are not looked at: an incomplete entry gives
  // the zero MAC.
  char ip[16];
  char hw[18];
  // Starred fields are read but not counted, so a full match returns 2. The last two take the mask
  // and device off the line, so the next round starts at an address; an entry of another form ends
  // the search.
  while (c != EOF && std::fscanf(f, " %15[0-9.] %*s %*s %17[A-Fa-f0-9:] %*s %*s", ip, hw) == 2) {
    if (address == ip) {
      found = hw;
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::optional<std::string> arp_ip_for_mac(std::string_view mac, const char* arp_path) {
  FILE* f = std::fopen(arp_path, "r");
  if (!f) return std::nullopt;
  std::string bridge = bridge_name_get();
  std::optional<std::string> result;
  char line[512];
  if (std::fgets(line, sizeof line, f)) {
    while (std::fgets(line, sizeof line, f)) {
      char ip[16], hw[18], dev[64];
      if (std::sscanf(line, " %15[0-9.] %*s %*s %17[A-Fa-f0-9:] %*s %63s", ip, hw, dev) != 3) break;
      // The table separates the bytes with colons, while mac has to come in upper case with
      // dashes: "0a:1b" is compared as "0A-1B". The match is exact, so another spelling finds
      // nothing.
      std::string m = hw;
      str_upper(m);
      replace_char(m, ':', '-');
      if (m == mac && bridge == dev) {
        result = ip;
        break;
      }
    }
  }
  std::fclose(f);
  return result;
}
