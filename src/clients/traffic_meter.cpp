#include "clients/traffic_meter.h"

#include <time.h>

#include "clients/cluster_events.h"

std::int64_t monotonic_microseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void traffic_meter::direction::add(std::uint64_t b, bool counted, std::int64_t pass_us) {
  if (!counted) return;
  bytes += b;
  span_us += pass_us;
}

std::uint64_t traffic_meter::direction::rate() const {
  if (span_us <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(bytes) * 1e6 /
                                    static_cast<double>(span_us));
}

void traffic_meter::add_pass(std::int64_t now_us, std::uint64_t download_bytes,
                             bool download_counted, std::uint64_t upload_bytes,
                             bool upload_counted) {
  // The time since the previous pass, not the sessions' sample times on the system clock: the
  // clock set from the controller would turn one pass into years, or less than nothing.
  const std::int64_t pass_us = previous_us_ < 0 ? 0 : now_us - previous_us_;
  previous_us_ = now_us;
  const int period = g_cluster_events.traffic_period_passes
                         ? g_cluster_events.traffic_period_passes()
                         : 0;
  if (period <= 0) return;
  download_.add(download_bytes, download_counted, pass_us);
  upload_.add(upload_bytes, upload_counted, pass_us);
  if (++passes_ < period) return;
  if (g_cluster_events.traffic_rates)
    g_cluster_events.traffic_rates(download_.rate(), upload_.rate());
  *this = traffic_meter{};
  previous_us_ = now_us;
}
