#include "daemon/radius_wiring.h"

#include "clients/session_report.h"
#include "radius/gateway.h"
#include "radius/radius.h"

// The builders log and drop a request they cannot start; nothing comes back to retry on.
void plug_in_session_report() {
  g_session_report.start = [](const client_record& r) {
    radius_send_acct_start(r);
    return true;
  };
  g_session_report.interim = [](const client_record& r) {
    radius_send_acct_interim(r);
    return true;
  };
  g_session_report.stop = [](const client_record& r, std::uint32_t cause) {
    radius_send_acct_stop(r, cause);
    return true;
  };
}

bool radius_timer_duties::radius_online() { return g_radius_online.load() != 0; }
void radius_timer_duties::radius_clear_online() { g_radius_online = 0; }
bool radius_timer_duties::acct_on_sent() { return g_acct_on_sent.load() != 0; }
void radius_timer_duties::mark_acct_on_sent() { g_acct_on_sent = 1; }
void radius_timer_duties::send_acct_on(int probe) { radius_send_acct_on(probe); }
void radius_timer_duties::set_radius_status(bool online) { radius_status_set(online); }
bool radius_timer_duties::radius_alarm() { return radius_alarm_get() == 1; }
void radius_timer_duties::flush_radius_queue() {
  if (g_radius) radius_timeout1(g_radius);
  radius_alarm_set(0);
}
