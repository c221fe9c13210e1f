// The daemon's one-second timer: accounting, update checks, the clock set from the controller
// host, the first Accounting-On, the status refresh while the administration console is open,
// the end of a daemon whose WAN came up after start-up, the RADIUS retransmissions and the
// queue-full alarm. Its
// counters count passes, not seconds: a slow pass delays the next.
#pragma once

#include <optional>
#include <string>

inline constexpr int kTimerCycleTicks = 14400;  // four hours of passes
inline constexpr long kFirstUpdateCheckMaxUptimeS = 600;  // only soon after boot
// The clock is set from the controller host, then the update check runs, on these two ticks.
inline constexpr int kUpdateCheckTickA = 7200;
inline constexpr int kUpdateCheckTickB = 14400;
inline constexpr int kSubCycleTicks = 33;
inline constexpr int kCountsRefreshEveryTicks = 5;  // within the sub-cycle, up to tick 30
inline constexpr int kCountsRefreshLastTick = 30;
inline constexpr int kWanCheckSubTick = 30;  // a WAN address that appeared after start-up
inline constexpr int kRefreshWindowPasses = 61;  // the window closes when it reaches this

// What a pass calls. The defaults are the daemon's own subsystems; the RADIUS duties do nothing
// until the daemon plugs the RADIUS client in (a subclass). Tests record them instead.
class timer_duties {
 public:
  virtual ~timer_duties() = default;
  virtual void refresh_clock();
  virtual std::optional<long> uptime_s();
  virtual std::optional<std::string> latest_version();
  virtual bool hotspot_running();
  virtual void account(int send_interims);
  virtual void refresh_counts();
  virtual void refresh_snapshot();
  virtual void stop_hotspot();
  virtual void end_daemon(int status);  // does not return in the daemon
  virtual void retry_controller_link();  // while the public address is unknown
  virtual bool set_clock_from_controller();  // true when the clock was set
  // True when the WAN had no address at the controller link's set-up and has one now.
  virtual bool wan_address_appeared();

  virtual bool radius_online() { return false; }
  virtual void radius_clear_online() {}
  virtual bool acct_on_sent() { return true; }
  virtual void mark_acct_on_sent() {}
  virtual void send_acct_on(int /*probe*/) {}
  virtual void set_radius_status(bool /*online*/) {}
  virtual bool radius_alarm() { return false; }
  virtual void flush_radius_queue() {}
  // Every pass: unanswered RADIUS requests whose wait has passed go out again.
  virtual void retransmit_radius() {}
};

// The timer's counters; a test may start them anywhere in their cycles.
struct timer_state {
  int tick = 0;      // main cycle, kTimerCycleTicks long
  int sub_tick = 0;  // sub-cycle, kSubCycleTicks long
};

// One pass (without the wait for the next second).
void timer_pass(timer_state& state, timer_duties& duties);
// Thread body: a pass, then a wait until the next whole second, for ever.
[[noreturn]] void hs_timer_thread(timer_duties& duties);
