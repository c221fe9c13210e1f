// The controller link: its set-up and threads (LAN server, master poller, upstream client
// loop), the routing of every received message, and the operations through which the rest of
// the daemon shares session events with the cluster.
//
// Locking: g_vctrl_mutex (cluster/globals.h) guards the three transport objects, their clocks,
// the peer table, g_radio and the link facts below that are not atomic. It is taken around each
// transport call and table walk and never held across a sleep, a command or another lock of the
// daemon: callers of the broadcast operations may hold the firewall or client-table locks.
#pragma once

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "cluster/link.h"
#include "cluster/messages.h"
#include "cluster/status.h"

inline constexpr double kLanServerStepS = 0.2;
inline constexpr double kClientStepS = 0.1;
inline constexpr int kUpstreamStartDelayS = 20;
inline constexpr double kSmallMemoryMb = 50.0;  // at or below: no LAN server, no poller
inline constexpr int kPollerMinPrefix = 24;
inline constexpr int kPeerReportMaxAgeS = 180;
inline constexpr int kUpstreamCheckEveryS = 2;
inline constexpr int kPollAnswerWaitS = 3;
inline constexpr int kWanCheckEveryPasses = 200;
inline constexpr int kStateNone = -7;  // no transport state: nothing seen yet

// Facts set-up gathers; written before the link's threads start, guarded by g_vctrl_mutex.
struct link_facts {
  double bench_points = 0.0;
  std::string wan_ip;          // empty: none
  std::string wan_prefix;      // prefix length as text, empty when unknown
  std::string public_ip;       // empty: not known yet
  int is_public_net = 0;
};
link_facts link_facts_get();

extern std::atomic<int> g_cpu_count;
extern std::atomic<int> g_upstream_active;
extern std::atomic<int> g_force_report;
extern std::atomic<int> g_settings_received;
extern std::atomic<int> g_info_interval;
extern std::atomic<int> g_report_interval;
extern std::atomic<int> g_master_changed;
extern std::atomic<int> g_resend_peers;
extern std::atomic<int> g_identity_ready;
extern std::atomic<int> g_wan_changed;  // set when the administrator configured a WAN
extern std::atomic<bool> g_public_ip_known;

// Wall-clock seconds (the system clock, time() should it fail); elapsed_since gives 0 for a
// time in the future.
std::time_t now_seconds();
std::time_t elapsed_since(std::time_t then, std::time_t now);

// Once at daemon start: the transport library, its log hook and level, the CPU count and the
// link's keys (a missing or unusable keys file leaves the link off). 0, or 1 when the transport
// cannot start.
int vcontroller_init(const std::string& keys_path = kLinkKeysPath);
bool vcontroller_enabled();
std::optional<std::string> vcontroller_get_wan_ip();
// Measures the gateway and, once the public address is known, starts the link's threads. Blocks
// its caller for the benchmark and 20 s (or 2 s when the public address is unknown). The
// cluster mode it decides is g_cluster_mode.
void vcontroller_setup();
// The thread phase of the set-up (once per run): the poller and the LAN server at once, the
// upstream client loop 20 s later; the session events are plugged in and the cluster mode set.
void vcontroller_start_threads(bool poller, bool lan_server, bool cluster);

// One pass of each thread; the thread bodies loop over them with their sleeps.
void lan_server_pass();
struct client_loop_state {
  int last_state = kStateNone;
  std::time_t last_check = 0, last_report = 0;  // 0: due at once
};
void client_loop_pass(client_loop_state& state);
struct poller_state {
  int last_state = kStateNone;
  int passes = 0;
};
// false when the poller ends (a client could not be made).
bool poller_pass(poller_state& state);

[[noreturn]] void vcontroller_server_thread();
[[noreturn]] void vcontroller_client_thread();
void vcontroller_master_thread();

// Received messages: from the upstream (1: drop the connection and reconnect), and from a LAN
// server slot whose sender prints as `slot_address`.
int controller_dispatch(std::string_view text);
void lan_server_dispatch(int slot, std::string_view slot_address, std::string_view text);

// Sends. Texts over the transport's payload limit are dropped.
void vcontroller_send_upstream(const std::string& text);
void lan_broadcast(const std::string& text, std::string_view except_address);
// To the slots of the gateway whose WAN address is exactly `wan_address`: a slot's
// "a.b.c.d:port" text names that gateway only when its host part is the whole address.
void lan_send_to_gateway(std::string_view wan_address, const std::string& text);
bool slot_is_gateway(std::string_view slot_address, std::string_view wan_address);

// The session events the rest of the daemon shares; set-up plugs them into g_cluster_events.
session_fields session_of(const client_record& record);
void broadcast_user_login(const session_fields& session);
// Sends a session event frame as the broadcasts do: upstream from a member, to every LAN
// gateway from the master.
void share_session_event(const std::string& frame);
void broadcast_logout_user(const session_fields& session);
void broadcast_session_handover(const session_fields& session, std::string_view target_wan,
                                int mode);
void broadcast_device_seen(std::string_view mac, long long milliseconds);

// The periods the client loop reports at.
struct report_periods {
  int stats_s;
  int report_s;
};
report_periods compute_periods(int settings_received, int info_interval, int report_interval,
                               bool master, bool master_changed);

// Runs the election and creates, keeps or replaces the upstream client (mode 1 from the client
// loop, 2 from the poller, which first drops its own client).
void vcontroller_select_upstream(int mode);
// Adds a record for every newly found gateway of the WAN subnet.
void vcontroller_sync_peers();
// This gateway's values as its status reply gives them.
own_status current_own_status();
// Fills this gateway's own record from its own reply. Callers hold g_vctrl_mutex.
void loopback_exchange(const own_status& own);
