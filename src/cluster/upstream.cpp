// The upstream client loop: keeps the one client towards the cloud controller (master or
// standalone) or the master's LAN server, sends status and statistics at the controller's
// intervals, and hands what it receives to controller_dispatch.
#include <chrono>
#include <thread>

#include "clients/client_table.h"
#include "cluster/controller.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/globals.h"
#include "cluster/sync.h"
#include "core/config.h"
#include "core/log.h"

namespace {

constexpr int kDefaultStatsS = 60;
constexpr int kMinStatsS = 15;
constexpr int kMinReportS = 30;
constexpr int kDefaultReportS = 3600;
constexpr int kMasterChangedReportS = 5;
constexpr double kCreateSettleS = 1.0;
constexpr double kResendSettleS = 2.0;

std::atomic<std::time_t> g_last_stats_s{0};  // shared with the selection's cloud wait

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool lost_state(int state) {
  return state == kNetcodeStateDisconnected || (state <= kNetcodeStateRequestTimedOut &&
                                                state >= kNetcodeStateTokenExpired);
}

bool connecting_or_connected(int state) {
  return state >= kNetcodeStateSendingRequest && state <= kNetcodeStateConnected;
}

// A new upstream client for `address`; true when one was attempted. Callers hold g_vctrl_mutex.
void create_upstream(const std::string& address) {
  g_vctrl_client = vcontroller_client_create(address.c_str(), &g_client_time, *g_link_keys);
  g_upstream_active = 1;
}

// The cloud controller's address text, or empty when its name does not resolve.
std::string cloud_address() {
  const hs_config* config = g_config.load();
  std::string ip = resolve_host_ipv4(config->controller_addr);
  if (ip == kNoAddress) return {};
  return (ip + ":" + config->controller_port).substr(0, 63);
}

// The status of `peer` upstream, preceded by a refresh of the own record. Callers hold the lock.
void report_peer(peer_record& peer, const own_status& own, bool send) {
  if (peer.ip == g_facts.wan_ip) loopback_exchange(own);
  if (!send || !g_vctrl_client) return;
  client_send(g_vctrl_client, g_client_time, build_peer_status_msg(peer, own.mac));
  client_send(g_vctrl_client, g_client_time, build_peer_whitelist_msg(peer));
}

bool reportable(const peer_record& peer, std::time_t now) {
  return !peer.model.empty() && elapsed_since(peer.last_seen, now) < kPeerReportMaxAgeS;
}

void report_step(client_loop_state& st, const report_periods& periods, std::time_t now) {
  vcontroller_select_upstream(1);
  if (elapsed_since(st.last_report, now) >= periods.report_s) st.last_report = now;
  own_status own = current_own_status();
  std::lock_guard lock(g_vctrl_mutex);
  if (!am_i_master()) {
    std::optional<std::string> side;
    std::string reply = build_own_status_reply(build_status_request(), own, &side);
    client_send(g_vctrl_client, g_client_time, reply);
    if (side) client_send(g_vctrl_client, g_client_time, *side);
  } else {
    const bool send = g_report_interval > 0 || g_force_report == 1;
    for (peer_record& peer : g_peers.records()) {
      if (!g_cluster_mode) peer.last_seen = now;
      if (reportable(peer, now)) report_peer(peer, own, send);
    }
  }
  g_force_report = 0;
}

stats_figures own_stats_figures(const std::string& own_mac) {
  stats_figures f;
  f.own_mac = own_mac;
  f.active_sessions = active_count_get();
  get_mem_usage(f.mem_total_kib, f.mem_used_kib, f.mem_free_kib);
  float l1 = 0, l5 = 0, l15 = 0;
  get_load_average(l1, l5, l15);
  const float cpus = static_cast<float>(g_cpu_count.load() > 0 ? g_cpu_count.load() : 1);
  f.load1 = l1 / cpus;
  f.load5 = l5 / cpus;
  f.load15 = l15 / cpus;
  f.settings_received = g_settings_received;
  return f;
}

void stats_step(std::time_t now) {
  vcontroller_select_upstream(1);
  g_last_stats_s = now;
  stats_figures figures = own_stats_figures(current_identity().own_mac);
  std::uint64_t download = 0, upload = 0;
  take_traffic_totals(download, upload);
  std::string own = build_stats_msg(figures, download, upload);
  std::lock_guard lock(g_vctrl_mutex);
  if (am_i_master()) {
    for (peer_record& peer : g_peers.records()) {
      if (peer.stats_text.empty()) continue;
      client_send(g_vctrl_client, g_client_time, peer.stats_text);
      peer.stats_text.clear();
    }
  }
  client_send(g_vctrl_client, g_client_time, own);
}

// The fresh peer reports again before the reconnect an intervals message asked for.
void resend_peer_reports(std::time_t now) {
  g_resend_peers = 0;
  own_status own = current_own_status();
  {
    std::lock_guard lock(g_vctrl_mutex);
    for (peer_record& peer : g_peers.records()) {
      if (!g_vctrl_client) break;
      if (!g_cluster_mode) peer.last_seen = now;
      if (!reportable(peer, now)) continue;
      report_peer(peer, own,
                  netcode_client_state(g_vctrl_client) == kNetcodeStateConnected);
    }
  }
  sleep_s(kResendSettleS);
}

void seed_own_record() {
  refresh_identity(false);
  own_status own = current_own_status();
  std::lock_guard lock(g_vctrl_mutex);
  if (!peer_find_ip(g_facts.wan_ip)) peer_add(g_facts.wan_ip);
  peer_record* self = peer_list_head();
  self->is_self = 1;
  self->answered = 0;
  peer_status_reset(*self);
  self->is_master = 1;
  loopback_exchange(own);
}

}  // namespace

report_periods compute_periods(int settings_received, int info_interval, int report_interval,
                               bool master, bool master_changed) {
  const bool fast = master && master_changed;
  if (settings_received != 1) return {kDefaultStatsS, fast ? kMasterChangedReportS : kDefaultReportS};
  int stats = info_interval <= 0 ? kDefaultStatsS : std::max(info_interval, kMinStatsS);
  int report = fast                  ? kMasterChangedReportS
               : report_interval > 0 ? std::max(report_interval, kMinReportS)
                                     : kDefaultReportS;
  return {stats, report};
}

void loopback_exchange(const own_status& own) {
  std::optional<std::string> side;
  std::string reply = build_own_status_reply(build_status_request(), own, &side);
  const std::time_t now = now_seconds();
  parse_status_msg(reply, g_peers, now);
  if (side) parse_status_msg(*side, g_peers, now);
}

void vcontroller_select_upstream(int mode) {
  // Names are resolved before the lock is taken: a slow resolver must not hold the link.
  const std::string cloud = cloud_address();
  bool settle = false;
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (mode == 2 && g_vctrl_peer_client) {
      netcode_client_disconnect(g_vctrl_peer_client);
      netcode_client_destroy(g_vctrl_peer_client);
      g_vctrl_peer_client = nullptr;
    }
    if (!g_link_keys) return;
    g_master_changed = elect_master();
    for (peer_record& peer : g_peers.records()) {
      if (!peer.is_master) continue;
      if (peer.ip == g_facts.wan_ip || !g_cluster_mode) {
        int wait = g_settings_received == 1 ? (g_info_interval == 0 ? 60 : g_info_interval.load())
                                            : 60;
        const std::time_t now = now_seconds();
        if (static_cast<unsigned long>(now - g_last_stats_s.load()) <
            static_cast<unsigned long>(wait))
          continue;
        if (g_vctrl_client && connecting_or_connected(netcode_client_state(g_vctrl_client))) {
          if (cloud.empty() || cloud == client_server_address_text(g_vctrl_client)) continue;
          drop_upstream_client();
          create_upstream(cloud);
          settle = true;
          continue;
        }
        drop_upstream_client();
        if (cloud.empty()) continue;
        create_upstream(cloud);
        settle = true;
      } else {
        const std::string lan_master = peer.ip + ":" + std::to_string(kLanServerPort);
        if (g_vctrl_client && connecting_or_connected(netcode_client_state(g_vctrl_client)) &&
            !g_master_changed)
          continue;
        drop_upstream_client();
        create_upstream(lan_master);
        settle = true;
      }
    }
  }
  if (settle) sleep_s(kCreateSettleS);
}

void client_loop_pass(client_loop_state& st) {
  const std::time_t now = now_seconds();
  if (!g_cluster_mode && !g_identity_ready) {
    seed_own_record();
    g_identity_ready = 1;
  }
  if (elapsed_since(st.last_check, now) >= kUpstreamCheckEveryS) {
    vcontroller_select_upstream(1);
    st.last_check = now;
  }
  int state;
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (g_vctrl_client) {
      netcode_client_update(g_vctrl_client, g_client_time);
      state = netcode_client_state(g_vctrl_client);
    } else {
      state = kNetcodeStateDisconnected;
    }
  }
  // A link that has just come up may end a partition: the others hear of this gateway's
  // sessions at once.
  session_sync_pass(state != st.last_state && state == kNetcodeStateConnected);
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (!g_vctrl_client) return;
  }
  if (state != st.last_state) {
    st.last_state = state;
    if (lost_state(state)) {
      {
        std::lock_guard lock(g_vctrl_mutex);
        for (peer_record& peer : g_peers.records()) {
          if (!peer.is_master || peer.ip == g_facts.wan_ip) continue;
          peer_status_reset(peer);
          break;
        }
      }
      vcontroller_select_upstream(1);
    }
  }
  if (state == kNetcodeStateConnected) {
    bool master;
    {
      std::lock_guard lock(g_vctrl_mutex);
      master = am_i_master() == 1;
    }
    report_periods periods = compute_periods(g_settings_received, g_info_interval,
                                             g_report_interval, master, g_master_changed == 1);
    if (elapsed_since(st.last_report, now) >= periods.report_s || g_force_report == 1)
      report_step(st, periods, now);
    if (elapsed_since(g_last_stats_s, now) >= periods.stats_s) stats_step(now);
  }
  std::vector<std::string> inbox;
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (g_vctrl_client) inbox = client_receive_all(g_vctrl_client);
  }
  for (const std::string& text : inbox) {
    if (controller_dispatch(text) != 1) continue;
    if (g_resend_peers == 1) resend_peer_reports(now);
    g_settings_received = 0;
    std::lock_guard lock(g_vctrl_mutex);
    if (g_vctrl_client) {
      g_client_time = 0.0;
      netcode_client_disconnect(g_vctrl_client);
    }
  }
}

void vcontroller_client_thread() {
  client_loop_state state;
  for (;;) {
    client_loop_pass(state);
    netcode_sleep(kClientStepS);
    std::lock_guard lock(g_vctrl_mutex);
    g_client_time += kClientStepS;
  }
}
