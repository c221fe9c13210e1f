#include "cluster/controller.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "clients/client_table.h"
#include "clients/walled_garden.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "cluster/remote_config.h"
#include "cluster/sync.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/status.h"
#include "core/uci.h"

std::atomic<int> g_cpu_count{1};
std::atomic<int> g_upstream_active{0};
std::atomic<int> g_force_report{1};
std::atomic<int> g_settings_received{0};
std::atomic<int> g_info_interval{60};
std::atomic<int> g_report_interval{0};
std::atomic<int> g_master_changed{0};
std::atomic<int> g_resend_peers{0};
std::atomic<int> g_identity_ready{0};
std::atomic<int> g_wan_changed{0};
std::atomic<bool> g_public_ip_known{false};

std::optional<link_keys> g_link_keys;
link_facts g_facts;
netcode_client_t* g_vctrl_client = nullptr;
netcode_client_t* g_vctrl_peer_client = nullptr;
netcode_server_t* g_vctrl_server = nullptr;
double g_client_time = 0.0;
double g_server_time = 0.0;
double g_poll_time = 0.0;
int g_radio_count = -1;

namespace {

constexpr int kPublicIpRetryWaitS = 2;
constexpr int kStatsTextMaxChars = static_cast<int>(kPeerStatsTextBytes) - 2;

std::atomic<bool> g_threads_started{false};

void info(const char* format, const char* text) {
  log_msg(kLogInfo, kTagController, 0, 0, format, text);
}

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string address_text(const netcode_address_t* address) {
  char text[kNetcodeMaxAddressStringLength];
  netcode_address_to_string(address, text);
  return text;
}

// The host part of a slot's "a.b.c.d:port" text.
std::string_view host_of(std::string_view slot_address) {
  return slot_address.substr(0, slot_address.rfind(':'));
}

// Slots, their printed addresses and what each has waiting. Callers hold g_vctrl_mutex.
struct received {
  int slot;
  std::string address;
  std::string text;
};

void drain_server(std::vector<received>& out) {
  netcode_server_update(g_vctrl_server, g_server_time);
  const int slots = netcode_server_max_clients(g_vctrl_server);
  for (int slot = 0; slot < slots; ++slot) {
    if (!netcode_server_client_connected(g_vctrl_server, slot)) continue;
    int bytes = 0;
    std::uint64_t sequence = 0;
    while (std::uint8_t* packet =
               netcode_server_receive_packet(g_vctrl_server, slot, &bytes, &sequence)) {
      out.push_back({slot, address_text(netcode_server_client_address(g_vctrl_server, slot)),
                     std::string(frame_text(packet, static_cast<std::size_t>(bytes)))});
      netcode_server_free_packet(g_vctrl_server, packet);
    }
  }
}

void server_send(int slot, const std::string& text) {
  if (!g_vctrl_server || !fits_payload(text)) return;
  netcode_server_send_packet(g_vctrl_server, slot,
                             reinterpret_cast<const std::uint8_t*>(text.c_str()),
                             static_cast<int>(text.size()) + 1);
}

// Sends to every slot whose printed address passes `wanted`. Callers hold g_vctrl_mutex.
template <typename Wanted>
void server_send_where(const std::string& text, Wanted wanted) {
  if (!g_vctrl_server || !fits_payload(text)) return;
  netcode_server_update(g_vctrl_server, g_server_time);
  const int slots = netcode_server_max_clients(g_vctrl_server);
  for (int slot = 0; slot < slots; ++slot) {
    if (!netcode_server_client_connected(g_vctrl_server, slot)) continue;
    if (!wanted(address_text(netcode_server_client_address(g_vctrl_server, slot)))) continue;
    server_send(slot, text);
  }
}

// Gateways of this gateway's own WAN subnet are the only ones whose messages count.
bool from_own_subnet(std::string_view slot_address) {
  std::lock_guard lock(g_vctrl_mutex);
  return !g_facts.wan_ip.empty() &&
         same_subnet(host_of(slot_address), g_facts.wan_ip, g_facts.wan_prefix);
}

// Statistics are kept only in the record of the gateway that sent them, and only when they name
// that gateway's MAC: a peer cannot report for another.
void store_peer_stats(std::string_view slot_address, std::string_view text) {
  std::lock_guard lock(g_vctrl_mutex);
  peer_record* peer = g_peers.find_ip(host_of(slot_address));
  if (!peer || peer->mac.empty()) return;  // no status of it yet: nothing to tie them to
  if (text.find(peer->mac) == std::string_view::npos) {
    log_msg(kLogInfo, kTagController, 0, 0, "statistics from %s naming another gateway dropped",
            std::string(slot_address).c_str());
    return;
  }
  peer->stats_text = std::string(text.substr(0, kStatsTextMaxChars));
  peer->last_seen = now_seconds();
}

// Status data is stored only into the record of the gateway that sent it.
void store_peer_status(std::string_view slot_address, std::string_view text) {
  const std::string named = status_gateway(text);
  if (named != host_of(slot_address)) {
    log_msg(kLogInfo, kTagController, 0, 0, "status from %s naming gateway %s dropped",
            std::string(slot_address).c_str(), for_log(named).c_str());
    return;
  }
  {
    std::lock_guard lock(g_vctrl_mutex);
    parse_status_msg(text, g_peers, now_seconds());
  }
  g_force_report = 1;
}

void answer_status_request(int slot, std::string_view request) {
  own_status own = current_own_status();
  std::optional<std::string> side;
  std::string reply = build_own_status_reply(request, own, &side);
  std::lock_guard lock(g_vctrl_mutex);
  if (!g_vctrl_server) return;
  netcode_server_update(g_vctrl_server, g_server_time);
  server_send(slot, reply);
  if (side) server_send(slot, *side);
}

// The handler of a user-session event or a kick; false for any other type.
bool handle_session_event(int type, std::string_view text) {
  switch (type) {
    case kTypeLogin: on_user_login_elsewhere(text); return true;
    case kTypeHandover: on_session_handover(text); return true;
    case kTypeLogout: on_remote_logout(text); return true;
    case kTypeDeviceSeen: on_device_seen_elsewhere(text); return true;
    case kTypeRemoteKick: on_remote_kick(text); return true;
    default: return false;
  }
}

bool is_session_event(int type) {
  return type == kTypeLogin || type == kTypeHandover || type == kTypeLogout ||
         type == kTypeDeviceSeen;
}

// The address is public unless the WAN is a plain Ethernet uplink behind another router.
int public_net(const std::string& wan_ip, const std::string& public_ip) {
  if (wan_ip == public_ip) return 1;
  auto proto = uci_get("network.wan.proto");
  if (!proto) return 1;
  return *proto == "dhcp" || *proto == "static" ? 0 : 1;
}

}  // namespace

session_fields session_of(const client_record& r) {
  return {r.user,        r.address,   r.mac,   r.download_text,
          r.upload_text, r.time_left, r.quota, r.extra_text};
}

bool fits_payload(const std::string& text) {
  if (text.size() + 1 <= static_cast<std::size_t>(kNetcodeMaxPayloadBytes)) return true;
  log_msg(kLogError, kTagController, 0, 0, "message of %zu bytes not sent", text.size() + 1);
  return false;
}

void client_send(netcode_client_t* client, double time, const std::string& text) {
  if (!client || !fits_payload(text)) return;
  netcode_client_update(client, time);
  netcode_client_send_packet(client, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                             static_cast<int>(text.size()) + 1);
}

std::vector<std::string> client_receive_all(netcode_client_t* client) {
  std::vector<std::string> texts;
  int bytes = 0;
  std::uint64_t sequence = 0;
  while (std::uint8_t* packet = netcode_client_receive_packet(client, &bytes, &sequence)) {
    texts.emplace_back(frame_text(packet, static_cast<std::size_t>(bytes)));
    netcode_client_free_packet(client, packet);
  }
  return texts;
}

void drop_upstream_client() {
  if (!g_vctrl_client) return;
  g_client_time = 0.0;
  netcode_client_disconnect(g_vctrl_client);
  g_upstream_active = 0;
  netcode_client_destroy(g_vctrl_client);
  g_vctrl_client = nullptr;
}

std::string client_server_address_text(netcode_client_t* client) {
  return address_text(netcode_client_server_address(client));
}

link_facts link_facts_get() {
  std::lock_guard lock(g_vctrl_mutex);
  return g_facts;
}

std::time_t now_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0 ||
      (errno == EINVAL && clock_gettime(CLOCK_REALTIME, &ts) == 0))
    return ts.tv_sec;
  return std::time(nullptr);
}

std::time_t elapsed_since(std::time_t then, std::time_t now) {
  return now > then ? now - then : 0;
}

int vcontroller_init(const std::string& keys_path) {
  g_cpu_count = get_cpu_count();
  install_transport_log_hook();
  if (netcode_init() != kNetcodeOk) {
    log_msg(kLogError, kTagController, 0, 0, "error: failed to initialize netcode.io");
    return 1;
  }
  netcode_log_level(kTransportLogLevel);
  g_link_keys = read_link_keys(keys_path);
  return 0;
}

bool vcontroller_enabled() { return g_link_keys.has_value(); }

std::optional<std::string> vcontroller_get_wan_ip() { return get_wan_ip(); }

own_status current_own_status() {
  own_status own;
  vctrl_identity identity = current_identity();
  if (identity.own_mac.empty() || identity.model.empty()) {
    refresh_identity(false, 1);  // an answer must not wait for a bridge that is not up yet
    identity = current_identity();
  }
  own.mac = identity.own_mac;
  own.model = identity.model;
  own.dns_text = identity.dns_text;
  status_cache status = status_get();
  own.https_redirect = status.cfg_https_redir;
  own.auto_update = status.cfg_auto_update;
  own.dns_filtering = status.cfg_dns_filtering;
  own.autostart = status.cfg_autostart;
  own.dns_filter_ip = status.cfg_dns_filter_ip;
  own.update_available = status.update_available;
  long uptime = 0;
  read_uptime(uptime);
  own.uptime_s = uptime;
  own.active_sessions = active_count_get();
  own.hotspot_running = g_hotspot_running.load() != 0 ? 1 : 0;
  own.idle_timeout = g_idle_timeout.load();
  read_walled_garden_sections(kWhitelistPath, own.social, own.custom_whitelist);
  std::lock_guard lock(g_vctrl_mutex);
  own.points = g_facts.bench_points;
  own.wan_ip = g_facts.wan_ip;
  own.public_ip = g_facts.public_ip;
  own.radio = g_radio;
  return own;
}

void vcontroller_setup() {
  if (!g_link_keys) return;  // the keys' reader has said why
  const hs_config* config = g_config.load();
  if (set_time_from_controller(config->controller_addr))
    log_msg(kLogInfo, kTagController, 0, 0, "Successful set UTC Time");
  else
    log_msg(kLogError, kTagController, 0, 0, "Fail set UTC Time");

  const double ram = vctrl_mem_total_mb();
  const double bench = cpu_bench(g_cpu_count);
  log_msg(kLogInfo, kTagController, 0, 0, "RAM MEM: %lf MB", ram);
  log_msg(kLogInfo, kTagController, 0, 0, "CPU_COUNT: %d", g_cpu_count.load());
  log_msg(kLogInfo, kTagController, 0, 0, "CPU BENCH: %lf", bench);
  const double points = bench_points(bench, ram);
  log_msg(kLogInfo, kTagController, 0, 0, "BENCH POINTS: %lf", points);

  auto wan = get_wan_ip();
  std::optional<std::string> public_ip;
  if (!wan)
    log_msg(kLogInfo, kTagController, 0, 0, "WAN IP UNAVAILABLE");
  else
    public_ip = get_public_ip();
  if (!public_ip) {
    sleep_s(kPublicIpRetryWaitS);
    log_msg(kLogInfo, kTagController, 0, 0, "PUBLIC IP UNAVAILABLE, TRY AGAIN");
    return;
  }
  const int is_public = public_net(*wan, *public_ip);
  radio_record radio;
  {
    std::lock_guard lock(g_vctrl_mutex);
    radio = g_radio;
  }
  int radio_count = g_radio_count;
  refresh_radio_info(radio, radio_count);
  const std::string prefix = get_wan_prefix_len().value_or("");
  const int mask = parse_prefix_len(prefix).value_or(-1);
  log_msg(kLogInfo, kTagController, 0, 0, "WAN NETMASK: %d", mask);
  info("WAN IP: %s", wan->c_str());
  info("PUBLIC IP: %s", public_ip->c_str());
  log_msg(kLogInfo, kTagController, 0, 0, "IS PUBLIC NET: %d", is_public);
  {
    std::lock_guard lock(g_vctrl_mutex);
    g_radio = radio;
    g_radio_count = radio_count;
    g_facts.bench_points = points;
    g_facts.wan_ip = *wan;
    g_facts.wan_prefix = prefix;
    g_facts.public_ip = *public_ip;
    g_facts.is_public_net = is_public;
  }
  g_public_ip_known = true;

  // Nothing of the self-test reaches the network: its client is never updated.
  vcontroller_byte_order_self_test(*g_link_keys);
  g_upstream_active = 0;

  const bool member = is_public == 0 && ram > kSmallMemoryMb && config->master_slave != 0;
  vcontroller_start_threads(member && mask >= kPollerMinPrefix, member, config->master_slave != 0);
}

void vcontroller_start_threads(bool poller, bool lan_server, bool cluster) {
  if (g_threads_started.exchange(true)) return;
  if (poller) std::thread(vcontroller_master_thread).detach();
  g_cluster_events.login_user = [](const client_record& r) {
    broadcast_user_login(session_of(r));
  };
  g_cluster_events.logout_user = [](const client_record& r) {
    broadcast_logout_user(session_of(r));
  };
  g_cluster_events.device_seen = [](std::string_view mac, std::uint64_t milliseconds) {
    broadcast_device_seen(mac, static_cast<long long>(milliseconds));
  };
  g_cluster_events.traffic_period_passes = [] {
    const int passes = g_info_interval.load();
    return g_upstream_active.load() != 0 && passes > 0 ? passes : 0;
  };
  g_cluster_events.traffic_rates = set_traffic_totals;
  g_cluster_mode = cluster ? 1 : 0;
  refresh_lan_dns_option();
  if (lan_server) std::thread(vcontroller_server_thread).detach();
  sleep_s(kUpstreamStartDelayS);
  {
    std::lock_guard lock(g_vctrl_mutex);
    drop_upstream_client();
  }
  std::thread(vcontroller_client_thread).detach();
}

void lan_server_pass() {
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (!g_vctrl_server && !g_facts.wan_ip.empty() && g_link_keys) {
      std::string address = g_facts.wan_ip + ":" + std::to_string(kLanServerPort);
      g_vctrl_server = vcontroller_server_create(address.c_str(), *g_link_keys);
    }
    if (!g_vctrl_server) return;
  }
  std::vector<received> inbox;
  {
    std::lock_guard lock(g_vctrl_mutex);
    drain_server(inbox);
  }
  for (const received& r : inbox) lan_server_dispatch(r.slot, r.address, r.text);
}

void vcontroller_server_thread() {
  for (;;) {
    lan_server_pass();
    netcode_sleep(kLanServerStepS);
    std::lock_guard lock(g_vctrl_mutex);
    g_server_time += kLanServerStepS;
  }
}

void lan_server_dispatch(int slot, std::string_view slot_address, std::string_view text) {
  if (text.size() < 6 || text[3] != '0') return;
  if (!from_own_subnet(slot_address)) {
    log_msg(kLogInfo, kTagController, 0, 0, "message from %.*s outside the WAN subnet dropped",
            static_cast<int>(slot_address.size()), slot_address.data());
    return;
  }
  const int type = frame_type(text);
  if (is_session_event(type)) {
    std::string relay(text);
    {
      std::lock_guard lock(g_vctrl_mutex);
      server_send_where(relay, [&](const std::string& a) { return a != slot_address; });
    }
    handle_session_event(type, text);
    return;
  }
  if (type == kTypeStats) {
    store_peer_stats(slot_address, text);
  } else if (type == kTypeStatus && text[1] == kClassRequest) {
    answer_status_request(slot, text);
  } else if (type == kTypeStatus) {
    store_peer_status(slot_address, text);
  }
}

int controller_dispatch(std::string_view text) {
  if (text.size() < 6 || text[3] != '0') return 0;
  if (handle_session_event(frame_type(text), text)) return 0;
  if (frame_type(text) == kTypeRemoteConfig) {
    apply_remote_config(text);
    return 0;
  }
  if (frame_type(text) != kTypeIntervals) return 0;
  int info_interval = g_info_interval, report_interval = g_report_interval;
  const bool settings = parse_intervals_msg(text, info_interval, report_interval) == 1;
  g_info_interval = info_interval;
  g_report_interval = report_interval;
  bool master;
  {
    std::lock_guard lock(g_vctrl_mutex);
    master = am_i_master() == 1;
  }
  if (!master) {
    g_settings_received = settings ? 1 : 0;
    return 0;
  }
  int result = 0;
  if (settings) {
    g_settings_received = 1;
  } else {
    if (g_cluster_mode) {
      std::vector<std::string> cleared;
      {
        std::lock_guard lock(g_vctrl_mutex);
        for (peer_record& peer : g_peers.records()) {
          std::size_t at = peer.stats_text.find("086001");
          if (at == std::string::npos || at + 6 >= peer.stats_text.size()) continue;
          peer.stats_text[at + 6] = '0';
          cleared.push_back(peer.stats_text);
        }
      }
      for (const std::string& stats : cleared) vcontroller_send_upstream(stats);
    }
    if (g_settings_received == 1) g_resend_peers = 1;
    result = 1;
  }
  if (g_cluster_mode) {
    std::string intervals = build_intervals_msg(settings, g_info_interval, g_report_interval);
    std::lock_guard lock(g_vctrl_mutex);
    const std::string except = g_facts.wan_ip;
    server_send_where(intervals, [&](const std::string& a) { return a != except; });
  }
  return result;
}

void vcontroller_send_upstream(const std::string& text) {
  std::lock_guard lock(g_vctrl_mutex);
  if (!g_vctrl_client || netcode_client_state(g_vctrl_client) != kNetcodeStateConnected) return;
  client_send(g_vctrl_client, g_client_time, text);
}

void lan_broadcast(const std::string& text, std::string_view except_address) {
  std::lock_guard lock(g_vctrl_mutex);
  server_send_where(text, [&](const std::string& a) { return a != except_address; });
}

void lan_send_to_gateway(std::string_view wan_address, const std::string& text) {
  std::lock_guard lock(g_vctrl_mutex);
  server_send_where(text, [&](const std::string& a) { return slot_is_gateway(a, wan_address); });
}

bool slot_is_gateway(std::string_view slot_address, std::string_view wan_address) {
  const std::size_t colon = slot_address.rfind(':');
  return !wan_address.empty() && colon != std::string_view::npos &&
         slot_address.substr(0, colon) == wan_address;
}

namespace {

// Events go upstream from a member, and to every LAN gateway from the master.
void share_event(const std::string& text) {
  std::lock_guard lock(g_vctrl_mutex);
  if (am_i_master()) {
    const std::string except = g_facts.wan_ip;
    server_send_where(text, [&](const std::string& a) { return a != except; });
  } else if (g_vctrl_client) {
    client_send(g_vctrl_client, g_client_time, text);
  }
}

}  // namespace

void share_session_event(const std::string& frame) { share_event(frame); }

void broadcast_user_login(const session_fields& session) {
  share_event(build_login_msg(session));
}

void broadcast_logout_user(const session_fields& session) {
  share_event(build_logout_msg(session));
  log_msg(kLogInfo, kTagController, 0, 0, "BROADCAST TO ALL LOGOUT AND DELETE USER:%s MAC:%s",
          session.user.c_str(), session.mac.c_str());
}

void broadcast_session_handover(const session_fields& session, std::string_view target_wan,
                                int mode) {
  share_event(build_handover_msg(session, target_wan, mode));
}

void broadcast_device_seen(std::string_view mac, long long milliseconds) {
  std::string own_wan = link_facts_get().wan_ip;
  share_event(build_device_seen_msg(mac, milliseconds, own_wan));
}
