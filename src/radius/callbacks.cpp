// What comes back from the servers: Access replies into the pending records of portal logins,
// Accounting-Responses into the online state, Disconnect-Requests that end sessions.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/firewall.h"
#include "clients/session_report.h"
#include "core/log.h"
#include "core/strutil.h"
#include "radius/gateway.h"
#include "radius/radius_internal.h"

// Guards the list of pending logins and the fields of its records. radius_wait_add,
// radius_wait_find and radius_wait_remove take no lock themselves, so the caller must hold it.
std::mutex radius_wait_mutex;
std::condition_variable radius_wait_done;
std::atomic<int> g_radius_online{0};
std::atomic<int> g_acct_on_sent{0};

namespace {

constexpr std::uint32_t kSessionTimeoutNone = 0xffffffffu;
// Seconds a session may be granted: time left is a signed 32-bit count downstream.
constexpr std::uint32_t kSessionTimeoutMaxS = INT32_MAX;
constexpr std::uint32_t kInterimMinS = 60;
constexpr std::uint32_t kInterimMaxS = 0xffff;

radius_wait* g_radius_waits = nullptr;
std::atomic<bool> g_radius_status_online{false};

std::uint32_t u32_or_zero(const radius_packet& packet, std::uint8_t type, std::uint32_t vendor,
                          std::uint8_t vendor_type) {
  std::uint32_t v = 0;
  return radius_get_u32(packet, type, vendor, vendor_type, v) == 0 ? v : 0;
}

void fill_from_accept(radius_wait& w, const radius_packet& reply) {
  std::uint32_t timeout = u32_or_zero(reply, kAttrSessionTimeout, 0, 0);
  // All ones means no limit and becomes 0 first; otherwise the cap below would turn it into
  // 2147483647 seconds. A real 3000000000 is capped to that value.
  if (timeout == kSessionTimeoutNone) timeout = 0;
  w.session_timeout = std::min(timeout, kSessionTimeoutMaxS);

  w.rate_limit.clear();
  std::string rate;
  if (radius_get_text(reply, kAttrVendorSpecific, kVendorMikrotik, kMikrotikRateLimit, rate) == 0) {
    if (is_valid_rate_limit_text(rate))
      w.rate_limit = rate;
    else
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Ignored Rate-Limit \"%s\" of reply %d",
              for_log(rate).c_str(), reply[1]);
  }

  const std::uint64_t high =
      u32_or_zero(reply, kAttrVendorSpecific, kVendorMikrotik, kMikrotikQuotaHigh);
  const std::uint64_t low =
      u32_or_zero(reply, kAttrVendorSpecific, kVendorMikrotik, kMikrotikQuotaLow);
  // High 1 and low 500 give 4294967796. Both halves are 64 bits wide already, as shifting a 32-bit
  // value by 32 is undefined.
  w.quota = (high << 32) | low;
  w.max_up = u32_or_zero(reply, kAttrVendorSpecific, kVendorWispr, kWisprMaxUp);
  w.max_down = u32_or_zero(reply, kAttrVendorSpecific, kVendorWispr, kWisprMaxDown);

  // Capped before the cast to 16 bits, where 65537 would wrap to 1. So 30 becomes 0, being below
  // the minimum, 300 stays and 100000 becomes 65535.
  const std::uint32_t interim =
      std::min(u32_or_zero(reply, kAttrAcctInterimInterval, 0, 0), kInterimMaxS);
  w.interim_interval = static_cast<std::uint16_t>(interim < kInterimMinS ? 0 : interim);
  w.accepted = 1;
  w.done = 1;
}

// Ends the session of the client a Disconnect-Request names. 41 when it ended one, 42 when no
// active session has that address, -1 when the Stop could not be started.
int end_named_session(const radius_packet& request) {
  std::uint32_t address = 0;
  const std::uint8_t* attr = nullptr;
  // Length 6 is the two header bytes and a four-byte address. Without a usable attribute the
  // address stays 0 and the lookup runs with 0.0.0.0.
  if (radius_find_attr(request, &attr, kAttrFramedIpAddress, 0, 0, 0) == 0 && attr[1] == 6)
    std::memcpy(&address, attr + 2, 4);
  const std::string text = ipv4_to_text(ntohl(address));

  client_record* record = nullptr;
  std::string session_id;
  {
    std::lock_guard lock(client_table_mutex);
    record = client_table_find_ip(text);
    if (record == nullptr || record->active != 1) return kRadiusDisconnectNak;
    // The id names the session once the lock is released: the record may no longer hold it when
    // end_session_with_counters_now gets there.
    session_id = record->acct_session_id;
  }
  // The session may end on another road meanwhile; then its rules are gone already.
  const auto ended = end_session_with_counters_now(record, session_id, kCauseAdminReset,
                                                   radius_send_acct_stop_first_id);
  // An empty result means the session had already ended elsewhere: nothing is announced here and
  // the request is still acknowledged.
  if (ended && !ended->stop_sent) return -1;
  if (ended) announce_logout(ended->session);
  return kRadiusDisconnectAck;
}

}  // namespace

// One or two numbers parted by a slash, each with at most one unit letter: 512k and 10M/2M pass,
// while 10M/, 10Mb and 1/2/3 fail.
bool is_valid_rate_limit_text(std::string_view text) {
  int parts = 0;
  for (;;) {
    const std::size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    if (digits == 0) return false;
    part.remove_prefix(digits);
    if (part.size() > 1 ||
        (part.size() == 1 && std::string_view("kKmMgG").find(part[0]) == std::string_view::npos))
      return false;
    if (++parts > 2) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

// ---- pending Access-Requests ----

radius_wait* radius_wait_add(std::uint8_t id) {
  auto* record = new radius_wait;
  record->id = id;
  // Appended at the end, so of two records with one id radius_wait_find returns the older. The
  // list owns the record until radius_wait_remove deletes it.
  radius_wait** tail = &g_radius_waits;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = record;
  return record;
}

radius_wait* radius_wait_find(std::uint8_t id) {
  for (radius_wait* w = g_radius_waits; w != nullptr; w = w->next)
    if (w->id == id) return w;
  return nullptr;
}

void radius_wait_remove(radius_wait* record) {
  // link is the pointer that leads to the current record, so removing the head needs no special
  // case. A record that is not in the list is left alone.
  for (radius_wait** link = &g_radius_waits; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      delete record;
      return;
    }
  }
}

// ---- callbacks ----

int on_radius_auth_reply(radius_client*, const radius_packet* reply, const radius_packet&,
                         std::uintptr_t) {
  if (reply == nullptr) return 0;
  const std::uint8_t code = (*reply)[0];
  if (code != kRadiusAccessAccept && code != kRadiusAccessReject) return 1;
  std::lock_guard lock(radius_wait_mutex);
  radius_wait* w = radius_wait_find((*reply)[1]);
  // The record has to be in the list by the time the reply is handled; a reply that finds none is
  // dropped.
  if (w == nullptr) return 1;
  if (code == kRadiusAccessAccept) {
    fill_from_accept(*w, *reply);
  } else {
    w->accepted = 0;
    w->done = 1;
  }
  // Logins share one condition variable, so each waiter wakes and has to check its own record's
  // done.
  radius_wait_done.notify_all();
  return 1;
}

int on_radius_acct_reply(radius_client*, const radius_packet* reply, const radius_packet&,
                         std::uintptr_t) {
  if (reply == nullptr) return 0;
  if ((*reply)[0] == kRadiusAccountingResponse) {
    radius_status_set(true);
    g_radius_online = 1;
  }
  return 1;
}

int on_radius_disconnect(radius_client* client, const radius_packet& request,
                         const sockaddr_in& from) {
  std::uint8_t code = kRadiusCoaNak;  // the gateway changes nothing for a CoA-Request
  if (request[0] == kRadiusDisconnectRequest) {
    const int result = end_named_session(request);
    if (result < 0) return -1;
    code = static_cast<std::uint8_t>(result);
  }
  radius_packet answer;
  if (radius_default_pack(client, answer, code) != 0) return -1;
  // The answer repeats the request's identifier. The request's 16-byte authenticator, behind its
  // four header bytes, goes to radius_coa_reply because the answer's own authenticator is computed
  // from it.
  answer[1] = request[1];
  radius_coa_reply(client, answer, from, request.data() + 4);
  return 0;
}

radius_listener::radius_listener() : wake_fd_(eventfd(0, EFD_CLOEXEC)) {}

radius_listener::~radius_listener() {
  // The thread must be gone before wake_fd_ is closed, since run() polls it.
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void radius_listener::start() { thread_ = std::thread([this] { run(); }); }

void radius_listener::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one)
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "listener wake-up failed");
  thread_.join();
  // Takes the counter back to 0; left at 1, it would make run() return at once after another
  // start().
  std::uint64_t count = 0;
  if (read(wake_fd_, &count, sizeof count) != sizeof count)
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "listener wake-up not read");
}

void radius_listener::run() {
  for (;;) {
    pollfd fds[2] = {{radius_socket_fd(g_radius), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) log_msg(kLogError, kWhereRadius, __LINE__, errno, "poll() failed!");
      continue;
    }
    // Looked at before the socket, so a stop wins over packets still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && radius_ind(g_radius) < 0)
      log_msg(kLogError, kWhereRadius, __LINE__, 0, "radius_ind() failed!");
  }
}

std::string radius_status_get() { return g_radius_status_online ? "Online" : "Offline"; }
void radius_status_set(bool online) { g_radius_status_online = online; }
