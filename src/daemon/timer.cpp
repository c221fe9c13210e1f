#include "daemon/timer.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "clients/accounting.h"
#include "clients/firewall.h"
#include "cluster/controller.h"
#include "cluster/device_facts.h"
#include "core/config.h"
#include "core/daemon_end.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/status.h"
#include "core/strutil.h"
#include "daemon/cluster_wiring.h"
#include "daemon/status_refresh.h"
#include "uplink/version_check.h"

void timer_duties::refresh_clock() { clock_now(); }

std::optional<long> timer_duties::uptime_s() {
  long seconds = -1;
  read_uptime(seconds);
  if (seconds < 0) return std::nullopt;
  return seconds;
}

std::optional<std::string> timer_duties::latest_version() { return fetch_latest_fw_version(); }
bool timer_duties::hotspot_running() { return g_hotspot_running.load() != 0; }
void timer_duties::account(int send_interims) { account_clients(send_interims); }
void timer_duties::refresh_counts() { refresh_uptime_and_count(); }
void timer_duties::refresh_snapshot() { refresh_status_snapshot(); }
void timer_duties::stop_hotspot() { hs_stop_if_running(); }
void timer_duties::end_daemon(int status) { end_daemon_now(status); }
void timer_duties::retry_controller_link() {
  if (controller_link_needs_setup()) set_up_controller_link();
}
bool timer_duties::set_clock_from_controller() {
  return set_time_from_controller(g_config.load()->controller_addr);
}
bool timer_duties::wan_address_appeared() {
  return g_vctrl_started == 0 && !g_wan_ifname.empty() && vcontroller_get_wan_ip().has_value();
}

namespace {

void update_check(timer_duties& duties) {
  auto latest = duties.latest_version();
  if (!latest) return;
  if (version_compare(kVersion, *latest) >= 0) {
    status_update([](status_cache& s) { s.update_available = 0; });
    return;
  }
  if (g_config.load()->auto_update == 0) {
    status_update([](status_cache& s) { s.update_available = 1; });
    return;
  }
  // The supervisor finds the newer version once the daemon has ended and installs it.
  status_update([](status_cache& s) { s.update_available = 0; });
  if (duties.hotspot_running()) duties.stop_hotspot();
  log_msg(kLogInfo, kWhereVarnholt, __LINE__, 0, "auto_update");
  duties.end_daemon(0);
}

// Sleeps until the next whole second of the system clock. The sleep itself runs on the
// monotonic clock, so setting the time back cannot hold the timer.
void wait_next_second() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec));
}

}  // namespace

void timer_pass(timer_state& st, timer_duties& duties) {
  duties.refresh_clock();

  if (st.tick == g_config.load()->first_update_check_tick) {
    auto up = duties.uptime_s();
    if (up && *up < kFirstUpdateCheckMaxUptimeS) update_check(duties);
  }
  if (st.tick == kUpdateCheckTickA || st.tick == kUpdateCheckTickB) {
    // A router without a battery-backed clock drifts: keep it on the controller's time.
    if (duties.set_clock_from_controller())
      log_msg(kLogInfo, kTagController, 0, 0, "Successful set UTC Time");
    else
      log_msg(kLogError, kTagController, 0, 0, "Fail set UTC Time");
    update_check(duties);
  }
  if (st.tick >= kTimerCycleTicks) st.tick = 0;
  ++st.tick;

  if (!duties.acct_on_sent() && !duties.radius_online()) {
    duties.send_acct_on(0);
    duties.mark_acct_on_sent();
  }

  if (duties.hotspot_running()) duties.account(1);

  int window = g_refresh_window.load();
  if (window > 0) {
    ++window;
    g_refresh_window = window >= kRefreshWindowPasses ? 0 : window;
  }
  const bool open = g_refresh_window.load() > 0;

  if (st.sub_tick > 0 && st.sub_tick <= kCountsRefreshLastTick &&
      st.sub_tick % kCountsRefreshEveryTicks == 0) {
    if (open) duties.refresh_counts();
    if (st.sub_tick == kWanCheckSubTick && duties.wan_address_appeared()) {
      // The next start sets the controller link and the hotspot up on the new uplink.
      if (duties.hotspot_running()) duties.stop_hotspot();
      log_msg(kLogError, kTagInfo, 0, 0, "if(tmp_wanip != NULL)");
      duties.end_daemon(0);
    }
  } else if (st.sub_tick == kSubCycleTicks) {
    if (open) duties.refresh_snapshot();
    duties.set_radius_status(duties.radius_online());
    if (open) {
      duties.radius_clear_online();
      duties.send_acct_on(1);
    }
    duties.retry_controller_link();
    st.sub_tick = 0;
  }
  ++st.sub_tick;

  if (duties.radius_alarm()) {
    log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0, "Alarm called");
    duties.flush_radius_queue();
  }
  duties.retransmit_radius();
}

void hs_timer_thread(timer_duties& duties) {
  timer_state state;
  for (;;) {
    timer_pass(state, duties);
    wait_next_second();
  }
}
