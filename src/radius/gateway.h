// The gateway's RADIUS exchanges: accounting requests, the reply callbacks, the pending
// Access-Requests of portal logins and the listener thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "radius/radius.h"

struct client_record;

// ---- accounting (requests go out through g_radius; nobody waits for the answers) ----
// The queue sends each again until it is answered. Each returns false (logged) when the request
// could not be made or queued.

// Accounting-On; probe 1 is the reachability probe (NAS-Identifier "TEST", NAS address 0).
void radius_send_acct_on(int probe);
bool radius_send_acct_start(const client_record& record);
bool radius_send_acct_interim(const client_record& record);
// Stop with Acct-Status-Type first.
bool radius_send_acct_stop(const client_record& record, std::uint32_t cause);
// Stop with Acct-Session-Id first and cause 18 (the controller link's hand-over).
void radius_send_acct_stop_host(const client_record& record);

// ---- pending Access-Requests of portal logins ----

// Sends the Access-Request of a portal login (Message-Authenticator included) and gives its
// identifier. The caller holds radius_wait_mutex and registers the identifier before releasing
// it. -1 (nothing to wait for) when the user name is empty or over 253 bytes, the password over
// 128 bytes, or the queue full. The request stays queued under `cookie` (see radius_resend and
// radius_cancel).
int radius_send_access_request(std::string_view user, std::string_view password,
                               std::string_view mac, std::string_view address, std::uint8_t& id,
                               std::uintptr_t cookie = 0);

// A Rate-Limit text that may be used for shaping: one or more "/"-separated parts, each of
// digits with at most one k, K, m, M, g or G behind them. Replies with another text are stored
// with an empty rate_limit.
bool is_valid_rate_limit_text(std::string_view text);

// One pending Access-Request; every field is guarded by radius_wait_mutex.
struct radius_wait {
  radius_wait* next = nullptr;
  std::uint8_t id = 0;
  int accepted = 0;  // 1 after an Access-Accept
  int done = 0;      // 1 once a reply has been recorded
  std::uint32_t session_timeout = 0;
  std::string rate_limit;      // MikroTik Rate-Limit text, at most 253 bytes; empty when absent
  std::uint32_t max_up = 0;    // WISPr, bits per second
  std::uint32_t max_down = 0;  // WISPr, bits per second
  std::uint64_t quota = 0;     // bytes
  std::uint16_t interim_interval = 0;  // seconds; 0 when absent or below 60
};

extern std::mutex radius_wait_mutex;
// Notified each time a reply is recorded in a pending record; waiters hold radius_wait_mutex.
extern std::condition_variable radius_wait_done;
// Each of these: the caller holds radius_wait_mutex.
radius_wait* radius_wait_add(std::uint8_t id);
radius_wait* radius_wait_find(std::uint8_t id);
void radius_wait_remove(radius_wait* record);

// ---- callbacks and the listener ----

int on_radius_auth_reply(radius_client* client, const radius_packet* reply,
                         const radius_packet& request, std::uintptr_t cookie);
int on_radius_acct_reply(radius_client* client, const radius_packet* reply,
                         const radius_packet& request, std::uintptr_t cookie);
int on_radius_disconnect(radius_client* client, const radius_packet& request,
                         const sockaddr_in& from);
// The listener thread: radius_ind(g_radius) for each datagram that arrives, from start() until
// stop(). The daemon never stops it (it ends by exiting); tests do, before they tear down what
// the callbacks use.
class radius_listener {
 public:
  radius_listener();
  ~radius_listener();
  radius_listener(const radius_listener&) = delete;
  radius_listener& operator=(const radius_listener&) = delete;

  void start();
  // Wakes the thread, which ends after the datagram in hand, and joins it. Start may follow.
  void stop();

 private:
  void run();

  std::thread thread_;
  int wake_fd_ = -1;  // an eventfd: readable once stop() has asked the thread to end
};

// 1 after an Accounting-Response; the timer clears it before each reachability probe.
extern std::atomic<int> g_radius_online;
// 1 once the timer has sent the Accounting-On of this run.
extern std::atomic<int> g_acct_on_sent;
// "Online" or "Offline", for the status snapshot. Written by the listener and the timer.
std::string radius_status_get();
void radius_status_set(bool online);
