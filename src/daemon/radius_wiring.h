// Plugs the RADIUS client into the subsystems that cannot include it: the session reports of the
// client subsystem and the timer's RADIUS duties.
#pragma once

#include "daemon/timer.h"

// g_session_report := the RADIUS accounting builders. Called by main before anything can end a
// session.
void plug_in_session_report();

class radius_timer_duties : public timer_duties {
 public:
  bool radius_online() override;
  void radius_clear_online() override;
  bool acct_on_sent() override;
  void mark_acct_on_sent() override;
  void send_acct_on(int probe) override;
  void set_radius_status(bool online) override;
  bool radius_alarm() override;
  void flush_radius_queue() override;
  void retransmit_radius() override;
};
