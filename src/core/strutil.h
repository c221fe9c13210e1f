// String, address, clock and file helpers shared by the whole daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The daemon's current time in whole seconds. Written by clock_now (main at start-up, the timer
// thread once a second); read by anyone without a lock.
extern std::atomic<std::int64_t> g_now_s;

std::int64_t clock_now();
std::int64_t seconds_since(std::int64_t t);  // 0 when t is in the future

// n random decimal digits from the kernel's random source; nullopt when n is 0.
std::optional<std::string> random_digits(std::size_t n);
// Three random bytes as upper-case hex pairs joined by "-", with a line feed ("0A-1B-2C\n").
std::string random_hex_triplet();
// 32 random lower-case hex digits in the 8-4-4-4-12 form.
std::string make_guid();
// MD5 of `data` as 32 lower-case hex digits.
std::string md5_hex(std::string_view data);
// `value` with every byte outside the unreserved letters, digits and "-._~" as %XX: safe in a
// URL path segment and a query value alike.
std::string url_encode(std::string_view value);

// Reads a whole file; a file that cannot be read ends the daemon (statuses 1, 2, 3).
std::string read_file_to_str(const std::string& path);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Replaces `path` with `text` through a temporary file and a rename, mode `mode`.
bool write_file_atomic(const std::string& path, std::string_view text, unsigned mode = 0644);
// Creates or truncates the file, writes the text, mode 0666; a file that cannot be opened is
// skipped.
void write_text_file(const std::string& path, std::string_view text);
bool file_exists(const std::string& path);
// Writes all of `data` to `fd`, retrying short writes and EINTR; false on an error.
bool write_all(int fd, std::string_view data);

void strip_whitespace(std::string& s);  // removes blanks, tabs, CR and LF
void str_upper(std::string& s);
void str_lower(std::string& s);
int replace_char(std::string& s, char from, char to);
// Every `old_text` replaced by `new_text`, left to right, without overlaps.
std::string str_replace(std::string_view s, std::string_view old_text, std::string_view new_text);
// Pieces between any of `delimiters`; runs of delimiters count as one, empty pieces are skipped.
std::vector<std::string_view> split_tokens(std::string_view s, std::string_view delimiters);
// Up to two pieces of "a/b" (each at most 60 characters); returns how many were read.
int split_path2(std::string_view text, std::string& first, std::string& second);
// `src` without its "|" characters, at most 17 characters kept.
std::string copy_without_bars(std::string_view src);
// The first 17 characters of `mac` with "-" changed to ":"; nullopt when shorter.
std::optional<std::string> mac_dashes_to_colons(std::string_view mac);
std::string ipv4_to_text(std::uint32_t host_order_address);

bool is_all_digits(std::string_view s);  // an empty text counts as digits
// No control character (a line feed would start a new line or header).
bool is_printable(std::string_view text);
// Four dot-separated decimal pieces, each at most 255 (leading zeros read as decimal). The one
// definition of an IPv4 address text: is_valid_ipv4 is parse_ipv4(s).has_value().
std::optional<std::uint32_t> parse_ipv4(std::string_view s);  // host byte order
bool is_valid_ipv4(std::string_view s);
// One or more IPv4 address texts joined by ',' and nothing else.
bool is_ipv4_list(std::string_view s);
// Twelve hex digits, either bare or as six pairs joined by ":" or "-".
bool is_valid_mac(std::string_view s);
// A decimal number (fraction and exponent allowed) and nothing else, no leading blank.
bool is_number_str(std::string_view s);

struct parsed_url {
  std::string host;
  int port = 0;
  std::size_t path_offset = 0;  // offset of the first "/" after the host, or the URL's length
};
// "http://" or "https://" URLs only; nullopt for another scheme, a bad port or a host of
// host_size characters or more.
std::optional<parsed_url> parse_url(std::string_view url, std::size_t host_size);

// MAC of a network interface as six upper-case hex pairs joined by "-". Retries once a second up
// to `attempts` times, then gives 17 random digits (the caller can tell them by their form).
std::string get_interface_mac(const std::string& ifname, int attempts = 100);

// The station FIFOs: lease records of the DNS and DHCP server, station events of the Wi-Fi
// access point.
inline constexpr const char* kLeaseFifoPath = "/tmp/new_macs";
inline constexpr const char* kStationFifoPath = "/tmp/hostapd_macs";
// Fields of a station FIFO record "|MAC|address|...".
std::string record_field_mac(std::string_view line);
std::string record_field_ip(std::string_view line);
