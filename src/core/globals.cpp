// Definitions of the process-wide values of globals.h, with their start-up values.
#include "core/globals.h"

int g_reload = 0;
std::string g_portal_host;
std::string g_login_url;
std::string g_login_host;
std::string g_lan_bridge;
std::vector<std::string> g_wifi_ifaces;
std::string g_gateway_mac_id;
std::string g_board_model;
std::string g_wan_ifname;
std::string g_lan_orig_ifname;
std::string g_lan_ifname;
int g_one_eth = 0;
std::atomic<int> g_port_mode{1};
double g_total_mem_mb = 50.0;
int g_vctrl_started = -1;
std::atomic<int> g_rad_timeout{0};
std::atomic<int> g_idle_timeout{900};
std::atomic<int> g_hotspot_running{0};
