// The start-up's and the timer's call of the controller-link set-up.
#pragma once

// The set-up of the controller link when the WAN has an address (g_vctrl_started 1), else
// g_vctrl_started := 0; without a WAN device it only logs. Start-up runs it once, the timer
// again while the public address is unknown.
void set_up_controller_link();
bool controller_link_needs_setup();
