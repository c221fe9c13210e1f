// The station FIFO watcher: lease records of the DNS and DHCP server on /tmp/new_macs and
// station events on /tmp/hostapd_macs. In cluster mode it announces devices, re-admits sessions
// handed over to this gateway and ends a session whose address was leased to another device;
// outside cluster mode the records are read and dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strutil.h"

// Longest record (a lease record is at most 79 characters); a longer one is skipped.
inline constexpr std::size_t kStationRecordMaxChars = 79;
inline constexpr int kFifoWaitMs = 20;
inline constexpr int kFifoPassIntervalMs = 100;
// Most bytes taken from one pipe in one pass; the rest waits for the next pass.
inline constexpr std::size_t kFifoPassMaxBytes = 65536;

// Cuts what a pipe delivers into records. A record ends at a NUL byte or a line feed, or where
// the bytes waiting in the pipe end (each writer writes its record whole).
class fifo_records {
 public:
  // The complete records in what was read so far; empty pieces are dropped.
  std::vector<std::string> feed(std::string_view bytes);
  // The pipe has nothing more: what is left is a record of its own.
  std::optional<std::string> flush();

 private:
  void overlong();
  std::string pending_;
  bool skipping_ = false;  // inside a record that was already too long
};

using fifo_record_handler = void (*)(std::string_view record);

// Station record "|MAC|": the device-seen announcement and the re-admission of a session known
// only by that MAC.
void handle_station_record(std::string_view record);
// Lease record "|MAC|address|milliseconds|": ends the session of the address when its record
// holds another MAC.
void handle_lease_record(std::string_view record);

// One pass over one pipe: waits up to kFifoWaitMs for it, reads what waits and hands each record
// to `handle` in cluster mode (drops it otherwise). A descriptor below 0 is skipped.
void station_fifo_pass(int fd, fifo_records& pending, fifo_record_handler handle);

// Places of the two read ends that main opened, station pipe first.
struct station_fifo_fds {
  const int* station = nullptr;
  const int* lease = nullptr;
};
// Thread body: a pass over each pipe every kFifoPassIntervalMs, for ever.
[[noreturn]] void station_fifo_thread(station_fifo_fds fds);
