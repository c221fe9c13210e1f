#include "daemon/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "clients/client_table.h"
#include "clients/firewall.h"
#include "clients/lan_sizing.h"
#include "clients/list_texts.h"
#include "clients/session_backup.h"
#include "clients/station_fifos.h"
#include "clients/walled_garden.h"
#include "cluster/controller.h"
#include "cluster/remote_config.h"
#include "core/config.h"
#include "core/daemon_end.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "core/uci.h"
#include "daemon/cluster_wiring.h"
#include "daemon/radius_wiring.h"
#include "daemon/status_refresh.h"
#include "daemon/timer.h"
#include "radius/gateway.h"
#include "radius/radius.h"
#include "uplink/queries.h"
#include "uplink/wan_settings.h"
#include "web/web.h"

namespace {

constexpr const char* kPortalDnsEntryPath = "dhcp.@dnsmasq[0].server";
constexpr const char* kBoardWithoutLanMac = "TP-LINK TL-WR940N v6";
constexpr std::size_t kStartupLoginHostSize = 32;  // host buffer of the start-up parse

constexpr int kDnsmasqRestartWaitS = 15;
constexpr int kUsbModemWaitS = 10;
constexpr int kLoginUrlWaitS = 1;
constexpr int kInterfacesWaitS = 4;
constexpr int kSettingsWaitS = 8;
constexpr int kBlockAllRetryWaitS = 1;
constexpr int kExitStartupFailure = 255;

// Servers every client may reach before logging in: the product's cloud, CDN and payment
// services (deployment settings).
constexpr std::array<const char*, 19> kBuiltinWalledGarden = {
    "203.0.113.1",  "203.0.113.2",  "203.0.113.3",  "203.0.113.4",  "203.0.113.5",
    "203.0.113.6",  "203.0.113.7",  "203.0.113.8",  "203.0.113.9",  "203.0.113.10",
    "203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14", "203.0.113.15",
    "203.0.113.16", "203.0.113.17", "203.0.113.18", "203.0.113.19"};

int g_dnsmasq_fifo_fd = -1;
int g_hostapd_fifo_fd = -1;

radius_timer_duties g_timer_duties;  // lives as long as the timer thread: the whole run
std::thread g_timer_thread;
radius_listener g_radius_listener;

void log_info(const char* text) { log_msg(kLogInfo, kTagInfo, 0, 0, "%s", text); }

void wait_s(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Waits only on a normal start; the reload road skips the settling times.
void settle_s(int seconds) {
  if (!g_reload) wait_s(seconds);
}

void fix_network_device() {
  if (uci_get("network.@device[0]").value_or("") == "device")
    execute_command("/etc/board.d/04_net_correction");
}

void ensure_portal_dns_answer() {
  g_portal_host = get_dnsmasq_upstream();
  if (!g_portal_host.empty()) return;
  int changed = 0;
  uci_add_list_if_missing(kPortalDnsEntryPath, strfmt("/%s/10.200.0.1", kPortalHostName), changed);
  if (!changed) return;
  uci_commit("dhcp");
  execute_command("/etc/init.d/dnsmasq restart");
  wait_s(kDnsmasqRestartWaitS);
  g_portal_host = get_dnsmasq_upstream();
}

void reset_usb_modems() {
  execute_command("usbmode -s -v > /dev/null");
  execute_command("killall uqmi");
}

// A file that cannot be loaded leaves the built-in defaults in force (load_config logs it).
void load_configuration() {
  log_info("Start 0");
  load_config(kConfigPath);
}

void ensure_walled_garden_chains() {
  if (!chain_exists("iptables -t nat -L PRE_WHITELIST -nv 2>&1"))
    iptables_command("-t nat -N PRE_WHITELIST");
  if (!command_output_contains("PRE_WHITELIST", "iptables -t nat -L PREROUTING -nv"))
    iptables_command("-t nat -I PREROUTING -j PRE_WHITELIST");
  if (!chain_exists("iptables -L FORW_WHITELIST -nv 2>&1")) iptables_command("-N FORW_WHITELIST");
  if (!command_output_contains("FORW_WHITELIST", "iptables -L FORWARD -nv"))
    iptables_command("-I FORWARD -j FORW_WHITELIST");
}

void build_admin_chain() {
  if (g_reload) return;
  iptables_command("-t nat -D PREROUTING -j PRE_ADMIN");
  iptables_command("-t nat --flush PRE_ADMIN");
  iptables_command("-t nat -X PRE_ADMIN");
  iptables_command("-t nat -N PRE_ADMIN");
  iptables_command("-t nat -I PREROUTING -j PRE_ADMIN");
  iptables_command(
      "-t nat -I PRE_ADMIN  -d 10.200.1.1 -p tcp --dport 80 -j DNAT --to-destination "
      "10.200.0.1:80");
  iptables_command(
      "-t nat -I PRE_ADMIN  -d 10.200.0.1 -p tcp --dport 8089 -j DNAT --to-destination "
      "10.200.0.1:80");
  iptables_command(
      "-t nat -I PRE_ADMIN  -d 10.200.2.1 -p tcp --dport 80 -j DNAT --to-destination "
      "10.200.0.1:8080");
  for (const char* address : kBuiltinWalledGarden) walled_garden_entry(1, address);
}

void set_login_url() {
  const hs_config* config = g_config.load();
  if (config->hotspot_srv_addr.find(kLegacyLoginHost) != std::string::npos) {
    config_file_set_value(kConfigPath, "hotspot_srv_addr", kDefaultLoginUrl);
    auto* updated = new hs_config(*config);  // kept for the whole run, like every record
    updated->hotspot_srv_addr = kDefaultLoginUrl;
    g_config.store(updated);
  }
  g_login_url = g_config.load()->hotspot_srv_addr;
  if (auto url = parse_url(g_login_url, kStartupLoginHostSize)) g_login_host = url->host;
  settle_s(kLoginUrlWaitS);
}

void copy_startup_settings() {
  const hs_config* config = g_config.load();
  g_hotspot_running = config->autostart;
  status_update([config](status_cache& s) { s.cfg_dns_filtering = config->dns_web_filtering; });
  // The shipped file states the time-out in milliseconds; the console shows seconds.
  g_rad_timeout = config->rad_timeout == 8000 ? 8 : config->rad_timeout;
  g_wifi_reload_wait_s = std::max(config->wifi_reload_wait, 0);
}

void write_dns_filter_line() {
  dnsmasq_conf_set("server=", dns_filter_server_line(*g_config.load()));
}

// A board that ships without its own LAN MAC gets one made from the bridge's vendor part.
void ensure_lan_mac() {
  if (g_board_model != kBoardWithoutLanMac) return;
  if (!uci_get("network.lan.macaddr").value_or("").empty()) return;
  const std::string dashed = g_gateway_mac_id.substr(0, 9) + random_hex_triplet().substr(0, 8);
  const auto colons = mac_dashes_to_colons(dashed);
  if (!colons) return;
  int changed = 0;
  uci_set_if_changed("network.lan.macaddr", *colons, changed);
  if (!changed) return;
  g_gateway_mac_id = dashed;
  uci_commit("network");
  execute_command("/etc/init.d/network reload  > /dev/null 2>&1 &");
}

void read_port_layout() {
  g_wan_ifname = uci_get_wan_ifname().value_or("");
  g_lan_orig_ifname = uci_get("network.lan._orig_ifname").value_or("");
  g_lan_ifname = uci_get("network.lan.ifname").value_or("");
  if (g_lan_ifname.empty()) g_lan_ifname = uci_get("network.lan.device").value_or("");

  if (g_wan_ifname.empty() && g_lan_orig_ifname.empty()) {
    const int status =
        execute_command(strfmt("uci set %s  > /dev/null 2>&1",
                               shell_quote("network.lan._orig_ifname=" + g_lan_ifname).c_str()));
    if (status != kCommandNotStarted) {
      g_lan_orig_ifname = g_lan_ifname;
      g_port_mode = 1;
      g_one_eth = 1;
    } else {
      g_one_eth = 0;
    }
  } else if (g_wan_ifname.empty()) {
    g_port_mode = 1;
    g_one_eth = 1;
  } else if (g_lan_ifname.empty()) {
    g_port_mode = 0;
    g_one_eth = 1;
  } else if (g_wan_ifname == g_lan_ifname) {
    g_port_mode = 1;
    g_one_eth = 1;
  } else {
    g_one_eth = 0;
  }
}

void resolve_gateway_address() {
  const std::string& gw_addr = g_config.load()->gw_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(gw_addr.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    std::printf("Invalid nasip address: %s!", gw_addr.c_str());
    std::fflush(stdout);
    end_daemon_now(kExitStartupFailure);
  }
  g_radius_nas.nas_ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
}

// The NAS settings of the RADIUS client, in their field order; the NAS address follows when
// gw_addr is resolved.
void fill_radius_nas() {
  const hs_config* config = g_config.load();
  g_radius_nas.listen_port = kRadiusListenPort;
  g_radius_nas.auth_port = static_cast<std::uint16_t>(config->rad_authport);
  g_radius_nas.acct_port = static_cast<std::uint16_t>(config->rad_acctport);
  g_radius_nas.secret = config->rad_secret;
  g_radius_nas.server1 = htonl(parse_ipv4(config->rad_server).value_or(0));
  g_radius_nas.server2 = htonl(parse_ipv4(config->rad_server2).value_or(0));
  g_radius_nas.nas_id = get_interface_mac(g_lan_bridge);
  g_radius_nas.nas_port_type = kNasPortTypeWireless;
  g_radius_nas.listen_addr = INADDR_ANY;
}

void ignore_signal(int) {}

void create_radius_handle(bool background) {
  if (radius_create(&g_radius, g_radius_nas.listen_addr, g_radius_nas.listen_port) != 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "Failed to create radius");
    std::printf("Failed to create radius");
    std::fflush(stdout);
    end_daemon_now(kExitStartupFailure);
  }
  if (background) log_info("Step 13");
  radius_configure(g_radius, g_radius_nas.server1, g_radius_nas.server2, g_radius_nas.auth_port,
                   g_radius_nas.acct_port, g_radius_nas.secret);
  radius_set_msgauth_required(g_radius, g_config.load()->rad_msgauth_required == 1);
  if (background) log_info("Step 14");
  radius_set_auth_reply_cb(g_radius, on_radius_auth_reply);
  radius_set_acct_reply_cb(g_radius, on_radius_acct_reply);
  radius_set_coa_request_cb(g_radius, on_radius_disconnect);
  radius_set_spool_dir(g_radius, kRadiusSpoolDir);  // logged when refused
  if (background) {
    std::signal(SIGALRM, ignore_signal);
    log_info("Step 15");
  }
}

// Both ends of the station FIFOs run as root: nobody else may write records into them. A FIFO
// an older run left with a wider mode is narrowed too.
int open_fifo(const char* path) {
  mkfifo(path, 0600);
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 07777) != 0600)
    fchmod(fd, 0600);
  return fd;
}

void open_station_fifos() {
  g_dnsmasq_fifo_fd = open_fifo(kLeaseFifoPath);
  if (g_dnsmasq_fifo_fd < 0) {
    log_msg(kLogError, kTagInfo, 0, 0, "CAN'T OPEN DNSMASQ FIFO");
  } else {
    log_msg(kLogInfo, kTagInfo, 0, 0, "OPEN DNSMASQ FIFO: %d", g_dnsmasq_fifo_fd);
    g_hostapd_fifo_fd = open_fifo(kStationFifoPath);
    if (g_hostapd_fifo_fd < 0)
      log_msg(kLogError, kTagInfo, 0, 0, "CAN'T OPEN HOSTAPD FIFO");
    else
      log_msg(kLogInfo, kTagInfo, 0, 0, "OPEN HOSTAPD FIFO: %d", g_hostapd_fifo_fd);
  }
  reset_usb_modems();
}

void detach_into_background() {
  const pid_t child = fork();
  if (child != 0) {  // the parent, or no child could be made
    log_info("Exit parent proc");
    end_daemon_now(0);
  }
  setsid();
}

// The platform firewall's "BlockAll" rule would drop admitted clients' forwarding; its stored
// rule stays, its live copies go.
void remove_live_block_all_rules() {
  ensure_lan_block_rules();
  std::lock_guard lock(firewall_mutex);
  for (int round = 0; round < 2; ++round) {
    for (const char* proto : {"tcp", "udp"})
      iptables_command(
          strfmt("-D zone_lan_forward -p %s -m comment --comment \"!fw3: BlockAll\" "
                 "-j zone_wan_dest_DROP",
                 proto));
    if (round == 0) wait_s(kBlockAllRetryWaitS);
  }
}

void start_hotspot(bool background) {
  if (g_hotspot_running != 1) return;
  if (!g_reload) {
    if (background) log_info("Start DoNAT()");
    DoNAT();
    if (background) log_info("End DoNAT()");
    return;
  }
  if (background) log_info("Start ReloadHS()");
  if (!logoff_rule_present()) {  // the previous run's firewall is incomplete
    hs_stop();
    DoNAT();
  }
  restore_users_backup();  // re-admits what the rebuild removed
  if (background) log_info("End ReloadHS()");
  g_reload = 0;
}

// Last step of the start-up: from here on clients are served.
void start_web_server() {
  if (web_server_start(g_total_mem_mb)) return;
  std::printf("%s", kWebStartFailure);
  end_daemon_now(kExitStartupFailure);
}

void show_hidden_ssid() {
  if (uci_get("wireless.radio0.hidden").value_or("") == "1")
    execute_command("/etc/init.d/hiddessid show_ssid");
}

}  // namespace

void run_daemon(start_mode mode) {
  g_reload = mode == start_mode::reload ? 1 : 0;

  fix_network_device();
  fix_radio0_htmode();
  vcontroller_init();
  ensure_portal_dns_answer();
  reset_usb_modems();
  settle_s(kUsbModemWaitS);

  load_configuration();
  ensure_walled_garden_chains();
  build_admin_chain();
  set_login_url();

  g_lan_bridge = get_lan_bridge();
  g_wifi_ifaces = list_wireless_ifaces();
  settle_s(kInterfacesWaitS);
  copy_startup_settings();
  settle_s(kSettingsWaitS);
  write_dns_filter_line();

  log_info("Step 1");
  log_info(g_lan_bridge.c_str());
  g_gateway_mac_id = get_interface_mac(g_lan_bridge);
  radius_alarm_set(0);
  log_info("Step 2");
  admin_token_init();
  admin_password_first_start();
  log_info("Step 3");
  admin_pages_load();
  load_whitelist_text();
  load_devwhitelist_text();
  log_info("Step 4");
  g_board_model = get_board_model();
  ensure_lan_mac();
  refresh_uptime_and_count();
  refresh_status_snapshot();
  read_port_layout();
  read_wan_settings();

  log_info("Step 5");
  fill_radius_nas();
  log_info("Step 6");
  resolve_gateway_address();
  log_info("Step 7");
  log_info("Step 8");
  clock_now();
  log_info("Step 9");
  open_station_fifos();

  const bool background = g_config.load()->is_service != 0;
  if (background) detach_into_background();
  // Detached: the start-up may still end the process (exit 0 after a LAN resizing, 255 without
  // a RADIUS socket), and a joinable thread would turn that exit into an abort.
  std::thread(station_fifo_thread, station_fifo_fds{&g_hostapd_fifo_fd, &g_dnsmasq_fifo_fd})
      .detach();
  if (background) log_info("Step 11");
  g_total_mem_mb = get_mem_total_mb();
  log_msg(kLogInfo, kTagInfo, 0, 0, "TOTAL MEMORY = %f", g_total_mem_mb);
  if (background) log_info("Step 12");
  create_radius_handle(background);

  client_table_reset();
  set_up_controller_link();
  if (lan_sizing_and_preregister(g_total_mem_mb, [] { enable_fast_roaming(g_wifi_ifaces); }) ==
      lan_sizing_result::restart_needed)
    end_daemon_now(0);
  if (background) {
    log_info("Step 16");
    log_info("Step 17");
  }

  remove_live_block_all_rules();
  plug_in_session_report();
  start_hotspot(background);
  g_timer_thread = std::thread([] { hs_timer_thread(g_timer_duties); });
  g_radius_listener.start();
  g_admin_refresh.after_login = [] {
    refresh_uptime_and_count();
    refresh_status_snapshot();
  };
  g_admin_refresh.after_settings = refresh_status_settings;
  start_web_server();
  if (background) show_hidden_ssid();

  g_timer_thread.join();  // the timer never ends: main stays here
  log_info("HS 1");
  log_info("HS 2");
  for (;;) wait_s(1);
}
