// The table of the gateways of the cluster (this one included), the master election and the CPU
// benchmark whose score makes up most of a gateway's points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <string_view>

inline constexpr int kRadioCount = 3;
inline constexpr int kRadioChannelsMax = 50;

// Field widths, terminating NUL included: a longer text keeps width - 1 characters.
inline constexpr std::size_t kChannelTextBytes = 6;
inline constexpr std::size_t kSsidBytes = 50;
inline constexpr std::size_t kGuestKeyBytes = 56;
inline constexpr std::size_t kPeerMacBytes = 18;
inline constexpr std::size_t kPeerModelBytes = 130;
inline constexpr std::size_t kPeerPublicIpBytes = 32;
inline constexpr std::size_t kPeerUptimeBytes = 128;
inline constexpr std::size_t kPeerDnsServersBytes = 66;
inline constexpr std::size_t kPeerCustomWhitelistBytes = 1024;
inline constexpr std::size_t kPeerVersionBytes = 16;
inline constexpr std::size_t kPeerDnsFilterIpBytes = 32;
inline constexpr std::size_t kPeerStatsTextBytes = 256;
inline constexpr int kSocialFlagCount = 8;  // FACEBOOK .. PAYPAL

// `text` cut to fit a field of `width` bytes with its NUL.
std::string fit_field(std::string_view text, std::size_t width);

// Wi-Fi state of one gateway; radios are numbered in the order the system lists them.
struct radio_record {
  std::string channels[kRadioCount][kRadioChannelsMax];  // "6", "36*" for the configured one
  int max_power[kRadioCount][kRadioChannelsMax] = {};
  int tx_power[kRadioCount] = {};
  int wifi_disabled = 0;
  int guest_disabled = 0;
  std::string ssid;
  std::string guest_ssid;
  std::string guest_key;
};

struct peer_record {
  std::string ip;  // WAN IPv4 address: the table's key
  int answered = 0;
  int is_self = 0;
  int is_master = 0;
  double points = 0.0;
  std::string mac;    // LAN bridge MAC, 17 characters
  std::string model;  // empty: has not reported yet
  radio_record radio;
  std::string public_ip;
  std::string uptime;
  int active_sessions = 0;
  int autostart = 0;
  int hotspot_running = 0;
  int idle_timeout = 0;
  std::string dns_servers;
  int social[kSocialFlagCount] = {};
  std::string custom_whitelist;
  std::string version;
  int auto_update = 0;
  int update_available = 0;
  int https_redirect = 0;
  int dns_filtering = 0;
  std::string dns_filter_ip;
  std::string stats_text;  // last statistics message of the peer, until the master forwards it
  std::time_t last_seen = 0;
};

// What a lost peer keeps: identity, is_self, radio state and settings; its status is cleared.
void peer_status_reset(peer_record& peer);

// Records in insertion order; never removed or reordered, so references stay valid. Callers
// hold the controller-link lock.
class peer_table {
 public:
  peer_record* head();
  peer_record& add(std::string_view ip);  // always a new record; check find_ip first
  peer_record* find_ip(std::string_view ip);
  peer_record* find_mac(std::string_view mac);
  bool am_i_master() const;
  // Sets every record's is_master; the highest points win, ties go to the earlier record, no
  // record at or below 0 points is elected. Logs each change of role. True when the master
  // changed to another gateway.
  bool elect_master();
  std::list<peer_record>& records() { return records_; }
  std::size_t size() const { return records_.size(); }

 private:
  std::list<peer_record> records_;
};

// The benchmark: stores per second of `threads` workers (0 taken as 1), as a score.
inline constexpr std::uint64_t kBenchTotalCount = 20000000;
inline constexpr int kBenchRuns = 5;
double cpu_bench(int threads);
double bench_score_a(int threads);
double bench_score_b(int threads);
// The value each worker counts to: the per-thread share plus one.
std::uint64_t bench_worker_last_value(int threads);
// Election points from a score and the total memory in MB.
double bench_points(double score, double mem_total_mb);
