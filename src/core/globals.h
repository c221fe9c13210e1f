// Process-wide values that main sets during start-up and the other subsystems read.
//
// Unless a line says otherwise: written by main on the main thread before any other thread
// starts, read-only afterwards, no lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

inline constexpr const char* kVersion = "1.0.22";

extern int g_reload;                            // 1 on the reload road ("-r")
extern std::string g_portal_host;               // portal host name of the DNS server settings
extern std::string g_login_url;                 // URL of the external login page
extern std::string g_login_host;                // host part of g_login_url
extern std::string g_lan_bridge;                // LAN bridge name
extern std::vector<std::string> g_wifi_ifaces;  // Wi-Fi interface names
extern std::string g_gateway_mac_id;            // LAN bridge MAC, upper-case pairs joined by "-"
extern std::string g_board_model;
extern std::string g_wan_ifname;  // WAN device, empty when there is none
extern std::string g_lan_orig_ifname;
extern std::string g_lan_ifname;
extern int g_one_eth;          // 1 when the gateway has a single Ethernet port
// Role of that port: 1 LAN, 0 WAN. Written by main and the WAN settings.
extern std::atomic<int> g_port_mode;
extern double g_total_mem_mb;  // total memory in MB
extern int g_vctrl_started;    // controller link: 1 set up, 0 no WAN address, -1 no WAN
// RADIUS time-out shown to the administrator, seconds. Written by main and the settings save.
extern std::atomic<int> g_rad_timeout;
// Idle timeout in seconds given to new sessions. Written by the status snapshot.
extern std::atomic<int> g_idle_timeout;
// 1 while the hotspot firewall is up. Set by main from autostart, then owned by the hotspot
// start and stop guards under firewall_mutex.
extern std::atomic<int> g_hotspot_running;
