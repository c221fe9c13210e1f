#include "daemon/cluster_wiring.h"

#include "cluster/controller.h"
#include "core/globals.h"
#include "core/log.h"

void set_up_controller_link() {
  if (g_wan_ifname.empty()) {
    log_msg(kLogInfo, kTagInfo, 0, 0, "unable get wan interface");
    return;
  }
  if (!vcontroller_get_wan_ip()) {
    g_vctrl_started = 0;
    return;
  }
  log_msg(kLogInfo, kTagInfo, 0, 0, "Start vcontroller_setup()");
  vcontroller_setup();
  log_msg(kLogInfo, kTagInfo, 0, 0, "End vcontroller_setup()");
  g_vctrl_started = 1;
}

bool controller_link_needs_setup() { return vcontroller_enabled() && !g_public_ip_known; }
