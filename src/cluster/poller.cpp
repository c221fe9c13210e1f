// The master poller: finds the gateways of the WAN subnet, asks each one's LAN server for its
// status in turn, and after each full cycle lets the upstream selection elect from fresh points.
#include <chrono>
#include <thread>

#include "cluster/controller.h"
#include "cluster/controller_internal.h"
#include "cluster/device_facts.h"
#include "cluster/globals.h"
#include "core/daemon_end.h"
#include "core/log.h"

namespace {

constexpr int kPollConnect = 1;
constexpr int kPollConnecting = 2;
constexpr int kPollExchange = 3;
constexpr double kExchangeStepS = 0.01;
constexpr double kAfterExchangeS = 1.0;
constexpr double kFailedCreateWaitS = 0.01;

peer_record* g_peer_cursor = nullptr;  // guarded by g_vctrl_mutex
int g_poll_state = kPollConnect;       // guarded by g_vctrl_mutex

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Moves the cursor on; true when it fell off the end of the table. Callers hold the lock.
bool advance_cursor() {
  g_peer_cursor = peer_next(g_peer_cursor);
  g_poll_state = kPollConnect;
  return g_peer_cursor == nullptr;
}

// Sends the status request and waits up to 3 s for this peer's answer; other payloads that
// arrive meanwhile (events the peer's server relays) are not the answer and are dropped.
void exchange_status(const std::string& peer_ip) {
  {
    std::lock_guard lock(g_vctrl_mutex);
    client_send(g_vctrl_peer_client, g_poll_time, build_status_request());
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPollAnswerWaitS);
  bool answered = false;
  while (!answered) {
    sleep_s(kExchangeStepS);
    if (std::chrono::steady_clock::now() >= end) break;
    std::lock_guard lock(g_vctrl_mutex);
    if (!g_vctrl_peer_client) break;
    netcode_client_update(g_vctrl_peer_client, g_poll_time);
    for (const std::string& text : client_receive_all(g_vctrl_peer_client)) {
      if (answered || !is_status_answer_from(text, peer_ip)) continue;
      parse_status_msg(text, g_peers, now_seconds());
      if (peer_record* peer = peer_find_ip(peer_ip)) peer->answered = 1;
      answered = true;
    }
  }
}

void check_wan_address() {
  const std::string known = link_facts_get().wan_ip.substr(0, 31);
  auto current = get_wan_ip();
  if (!known.empty() && current && *current != known) {
    log_msg(kLogInfo, kTagController, 0, 0, "Weird Exit???");
    end_daemon_now(0);  // the supervisor starts the daemon again with the new address
  }
}

}  // namespace

void vcontroller_sync_peers() {
  std::vector<std::string> found;
  if (!g_identity_ready) {
    found = refresh_identity(true).value_or(std::vector<std::string>{});
    g_identity_ready = 1;
  } else {
    found = scan_arp_neighbours().value_or(std::vector<std::string>{});
  }
  std::lock_guard lock(g_vctrl_mutex);
  for (const std::string& address : found)
    if (!peer_find_ip(address)) peer_add(address);
}

bool poller_pass(poller_state& st) {
  if (g_wan_changed.exchange(0))
    st.passes = 0;
  else
    ++st.passes;

  bool need_sync;
  {
    std::lock_guard lock(g_vctrl_mutex);
    need_sync = g_peer_cursor == nullptr;
  }
  if (need_sync) {
    vcontroller_sync_peers();
    std::lock_guard lock(g_vctrl_mutex);
    g_peer_cursor = peer_list_head();
  }

  bool cycle_done = false;
  {
    std::lock_guard lock(g_vctrl_mutex);
    if (g_vctrl_peer_client) {
      netcode_client_update(g_vctrl_peer_client, g_poll_time);
      const int state = netcode_client_state(g_vctrl_peer_client);
      if (state != st.last_state) {
        if (g_peer_cursor && g_peer_cursor->ip == g_facts.wan_ip) g_peer_cursor->is_self = 1;
        st.last_state = state;
        if (state == kNetcodeStateConnected) {
          g_poll_state = kPollExchange;
        } else if (state <= kNetcodeStateDisconnected) {
          if (g_peer_cursor) peer_status_reset(*g_peer_cursor);
          cycle_done = advance_cursor();
        }
      }
    }
  }
  if (cycle_done) vcontroller_select_upstream(2);

  bool idle = true;
  std::unique_lock lock(g_vctrl_mutex);
  if (g_poll_state == kPollConnect) {
    g_poll_time = 0.0;
    if (g_vctrl_peer_client) {
      netcode_client_disconnect(g_vctrl_peer_client);
      netcode_client_destroy(g_vctrl_peer_client);
      g_vctrl_peer_client = nullptr;
    }
    if (g_peer_cursor) {
      const std::string address = g_peer_cursor->ip + ":" + std::to_string(kLanServerPort);
      g_vctrl_peer_client =
          vcontroller_client_create(address.c_str(), &g_poll_time, *g_link_keys);
      if (!g_vctrl_peer_client) {
        lock.unlock();
        sleep_s(kFailedCreateWaitS);
        return false;
      }
      g_poll_state = kPollConnecting;
      idle = false;
    }
  } else if (g_poll_state == kPollExchange && g_vctrl_peer_client &&
             netcode_client_state(g_vctrl_peer_client) == kNetcodeStateConnected) {
    const std::string peer_ip = g_peer_cursor ? g_peer_cursor->ip : std::string();
    lock.unlock();
    exchange_status(peer_ip);
    sleep_s(kAfterExchangeS);
    lock.lock();
    const bool fell_off = advance_cursor();
    lock.unlock();
    if (fell_off) vcontroller_select_upstream(2);
    lock.lock();
  }
  if (idle) {
    lock.unlock();
    netcode_sleep(kClientStepS);
    lock.lock();
    g_poll_time += kClientStepS;
  }
  lock.unlock();

  if (st.passes >= kWanCheckEveryPasses) {
    check_wan_address();
    st.passes = 0;
  }
  return true;
}

void vcontroller_master_thread() {
  poller_state state;
  while (poller_pass(state)) {
  }
}
