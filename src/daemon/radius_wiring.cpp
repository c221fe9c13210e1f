#include "daemon/radius_wiring.h"

#include "clients/session_report.h"
#include "radius/gateway.h"
#include "radius/radius.h"

// Each reports whether its request was queued; the queue then sends it until it is answered.
void plug_in_session_report() {
  g_session_report.start = radius_send_acct_start;
  g_session_report.interim = radius_send_acct_interim;
  g_session_report.stop = radius_send_acct_stop;
}

bool radius_timer_duties::radius_online() { return g_radius_online.load() != 0; }
void radius_timer_duties::radius_clear_online() { g_radius_online = 0; }
bool radius_timer_duties::acct_on_sent() { return g_acct_on_sent.load() != 0; }
void radius_timer_duties::mark_acct_on_sent() { g_acct_on_sent = 1; }
void radius_timer_duties::send_acct_on(int probe) { radius_send_acct_on(probe); }
void radius_timer_duties::set_radius_status(bool online) { radius_status_set(online); }
bool radius_timer_duties::radius_alarm() { return radius_alarm_get() == 1; }
// The queue holds its requests until they are answered; the retransmissions of every pass
// empty it, so the alarm only clears.
void radius_timer_duties::flush_radius_queue() { radius_alarm_set(0); }
void radius_timer_duties::retransmit_radius() {
  if (g_radius) radius_retransmit(g_radius, std::chrono::steady_clock::now());
}
