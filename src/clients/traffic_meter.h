// The traffic figures of the controller link's statistics: the bytes the accounting passes
// count, averaged over a period of passes that the link chooses.
#pragma once

#include <cstdint>

// Microseconds on a clock that setting the system time does not move.
std::int64_t monotonic_microseconds();

class traffic_meter {
 public:
  // One accounting pass, read at `now_us`: the bytes counted in each direction and whether any
  // running session was counted there. A direction without a session adds neither bytes nor
  // time, so a period's rate is that of the passes that carried sessions. While the link does
  // not ask for figures (g_cluster_events.traffic_period_passes gives 0) nothing is summed.
  void add_pass(std::int64_t now_us, std::uint64_t download_bytes, bool download_counted,
                std::uint64_t upload_bytes, bool upload_counted);

 private:
  struct direction {
    std::uint64_t bytes = 0;
    std::int64_t span_us = 0;
    void add(std::uint64_t b, bool counted, std::int64_t pass_us);
    std::uint64_t rate() const;  // bytes per second
  };
  int passes_ = 0;
  std::int64_t previous_us_ = -1;  // the previous pass's reading; none before the first
  direction download_, upload_;
};
