#include "cluster/sync.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/firewall.h"
#include "clients/session_report.h"
#include "cluster/controller.h"
#include "cluster/device_facts.h"
#include "cluster/frame.h"
#include "cluster/globals.h"
#include "core/log.h"
#include "core/strutil.h"

namespace {

constexpr std::size_t kUserMaxChars = 127;
constexpr std::size_t kTextMaxChars = 31;
constexpr std::size_t kExtraMaxChars = 63;
constexpr std::size_t kSeenByMaxChars = 15;
constexpr int kHandoverTakes = 1;

void info(const char* format, const std::string& a, const std::string& b = {},
          const std::string& c = {}) {
  log_msg(kLogInfo, kTagController, 0, 0, format, a.c_str(), b.c_str(), c.c_str());
}

std::nullopt_t dropped(int type, const char* why) {
  log_msg(kLogError, kTagController, 0, 0, "message %03d dropped: %s", type, why);
  return std::nullopt;
}

bool plain_text(const std::string& text, std::size_t max_chars) {
  return text.size() <= max_chars && is_printable(text);
}

bool digits_only(const std::string& text) {
  return text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 19;
}

// One session as an event carries it, checked.
struct event {
  session_fields session;
  std::string target;         // 065
  int mode = 0;               // 066
  bool confirmation = false;  // 063 "1" on a 050: the owner confirms a running session
};

std::optional<event> read_session_event(std::string_view frame, int type) {
  if (!frame_is_valid(frame) || frame_type(frame) != type) return dropped(type, "not a whole frame");
  static constexpr std::array<int, 11> kTags = {53, 54, 55, 56, 57, 60, 61, 62, 63, 65, 66};
  std::vector<int> cut;
  auto f = frame_read_fields(frame, type, kTags, &cut);
  if (!cut.empty()) return dropped(type, "a value too long");
  event e;
  session_fields& s = e.session;
  s.user = f[53];
  s.address = f[54];
  s.mac = f[55];
  s.download_text = f[56];
  s.upload_text = f[57];
  s.extra_text = f[62];
  e.target = f[65];
  if (!is_valid_mac(s.mac)) return dropped(type, "no client MAC");
  if (!is_valid_ipv4(s.address)) return dropped(type, "no client address");
  if (!plain_text(s.user, kUserMaxChars) || !plain_text(s.download_text, kTextMaxChars) ||
      !plain_text(s.upload_text, kTextMaxChars) || !plain_text(s.extra_text, kExtraMaxChars))
    return dropped(type, "a text too long or with control characters");
  if (!digits_only(f[60]) || !digits_only(f[61]) || !digits_only(f[66]))
    return dropped(type, "a number that is not digits");
  s.time_left = static_cast<std::int32_t>(std::min(std::stoll("0" + f[60]), 0x7fffffffLL));
  s.quota = std::stoull("0" + f[61]);
  e.mode = static_cast<int>(std::min(std::stoll("0" + f[66]), 999LL));
  e.confirmation = type == kTypeLogin && f[63] == kConfirmationMark;
  if (type == kTypeHandover && !is_valid_ipv4(e.target)) return dropped(type, "no target gateway");
  return e;
}

// Ends the running session of `record` here: a Stop with `cause`, its rules, its record.
// The Stop goes out before any lock is taken; a session that changed meanwhile is left alone.
void end_session_here(client_record* record, bool announce,
                      std::uint32_t cause = kStopHostRequest) {
  client_record snapshot;
  {
    std::lock_guard table(client_table_mutex);
    if (record->active != 1) return;
    snapshot = *record;
  }
  snapshot.next = nullptr;
  report_stop_with_counters_now(snapshot, cause);
  if (announce) broadcast_logout_user(session_of(snapshot));
  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  if (record->active != 1 || record->acct_session_id != snapshot.acct_session_id) return;
  client_deny(record->address, record->download_text, record->upload_text, record->class_tag,
              record->mark_tag, 0);
  client_session_end(record);
}

// The record's rules laid anew (client_deny removes every copy first). Callers hold both locks.
void readmit(const client_record& record) {
  client_deny(record.address, record.download_text, record.upload_text, record.class_tag,
              record.mark_tag, 0);
  client_allow(record.address, record.download_text, record.upload_text, record.class_tag,
               record.mark_tag, 0);
}

std::string own_wan() { return link_facts_get().wan_ip; }

// When each copy known here only by its MAC was last confirmed by the gateway that holds the
// session. Guarded by client_table_mutex; records are never removed, so their addresses last.
std::unordered_map<const client_record*, std::int64_t> g_confirmed_s;

bool known_only_by_mac(const client_record& r) {
  return r.active == 1 && r.session_address == kNoAddress;
}

// The copy of the session of `mac` known here only by its MAC; callers hold client_table_mutex.
client_record* copy_of(std::string_view mac) {
  for (client_record* r = client_table_head(); r; r = r->next)
    if (known_only_by_mac(*r) && r->mac == mac) return r;
  return nullptr;
}

void confirmed_now(const client_record* record) {
  std::lock_guard table(client_table_mutex);
  g_confirmed_s[record] = sync_clock_s();
}

// A session's owner confirms it: the copy here stays, or is laid anew when it was lost (this
// gateway missed the login or dropped the copy during a partition). A session that runs here
// is left alone: the owner's next hand-over or logout settles it.
void on_confirmation(const session_fields& s) {
  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  client_record* here = client_table_find_mac(s.mac);
  if (here && address_session_running(*here)) return;
  if (client_record* copy = copy_of(s.mac)) {
    g_confirmed_s[copy] = sync_clock_s();
    return;
  }
  client_record* free_record = client_table_find_ip(s.address);
  if (!free_record || free_record->session_address != kNoAddress || free_record->active != 0)
    return;
  if (!client_session_start(s.user, s.address, kNoAddress, s.mac, s.download_text, s.upload_text,
                            0, 0, s.time_left, s.quota, s.extra_text, 0, 1))
    return;
  readmit(*free_record);
  g_confirmed_s[free_record] = sync_clock_s();
  info("READY ACCEPT DEVICE - USER:%s MAC:%s CONFIRMED BY ITS ROUTER WITH IP:%s", s.user, s.mac,
       s.address);
}

}  // namespace

std::int64_t sync_clock_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> session_confirmations() {
  std::vector<session_fields> running;
  {
    std::lock_guard table(client_table_mutex);
    for (const client_record* r = client_table_head(); r; r = r->next)
      if (address_session_running(*r)) running.push_back(session_of(*r));
  }
  std::vector<std::string> frames;
  frames.reserve(running.size());
  for (const session_fields& s : running) frames.push_back(build_session_confirmation_msg(s));
  return frames;
}

void drop_unconfirmed_copies(std::int64_t now_s) {
  std::vector<client_record*> stale;
  {
    std::lock_guard table(client_table_mutex);
    for (client_record* r = client_table_head(); r; r = r->next) {
      if (!known_only_by_mac(*r)) {
        g_confirmed_s.erase(r);
        continue;
      }
      // A copy this sweep has not met yet counts from now, whichever road made it.
      auto [at, fresh] = g_confirmed_s.try_emplace(r, now_s);
      if (!fresh && now_s - at->second >= 2 * kSessionConfirmPeriodS) stale.push_back(r);
    }
  }
  for (client_record* r : stale) {
    std::lock_guard firewall(firewall_mutex);
    std::lock_guard table(client_table_mutex);
    auto at = g_confirmed_s.find(r);
    if (!known_only_by_mac(*r) || at == g_confirmed_s.end() ||
        now_s - at->second < 2 * kSessionConfirmPeriodS)
      continue;
    // No gateway holds this session any more, or none could say so: its rules must not serve
    // the device unbilled. No accounting: this gateway never started any for it.
    client_deny(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
    info("READY SESSION USER:%s MAC:%s IP:%s NOT CONFIRMED BY ITS ROUTER, DROPPED", r->user, r->mac,
         r->address);
    g_confirmed_s.erase(at);
    client_session_end(r);
  }
}

void session_sync_pass(bool link_came_up) {
  static std::int64_t last_confirm_s = 0, last_sweep_s = 0;
  if (!g_cluster_mode) return;
  const std::int64_t now = sync_clock_s();
  if (link_came_up || now - last_confirm_s >= kSessionConfirmPeriodS) {
    last_confirm_s = now;
    for (const std::string& frame : session_confirmations()) share_session_event(frame);
  }
  if (now != last_sweep_s) {
    last_sweep_s = now;
    drop_unconfirmed_copies(now);
  }
}

void on_user_login_elsewhere(std::string_view frame) {
  auto e = read_session_event(frame, kTypeLogin);
  if (!e) return;
  const session_fields& s = e->session;
  if (e->confirmation) {
    on_confirmation(s);
    return;
  }
  client_record* here = nullptr;
  {
    std::lock_guard table(client_table_mutex);
    here = client_table_find_mac(s.mac);
    if (here && !address_session_running(*here)) here = nullptr;
  }
  if (here) end_session_here(here, false);

  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  client_record* ready = client_table_find_ip(s.address);
  if (ready && ready->session_address == kNoAddress && ready->active == 0 &&
      client_session_start(s.user, s.address, kNoAddress, s.mac, s.download_text, s.upload_text,
                           0, 0, s.time_left, s.quota, s.extra_text, 0, 1)) {
    readmit(*ready);
    g_confirmed_s[ready] = sync_clock_s();
    info("READY ACCEPT DEVICE - USER:%s MAC:%s LOGED ON OTHER ROUTER WITH IP:%s", s.user, s.mac,
         s.address);
    return;
  }
  info("UNSUCCESSFUL TO ADD READY ACCEPT DEVICE - USER:%s MAC:%s LOGED ON OTHER ROUTER WITH IP:%s",
       s.user, s.mac, s.address);
}

void on_remote_logout(std::string_view frame) {
  auto e = read_session_event(frame, kTypeLogout);
  if (!e) return;
  const session_fields& s = e->session;
  client_record* here = nullptr;
  {
    std::lock_guard table(client_table_mutex);
    here = client_table_find_mac(s.mac);
    if (here && !address_session_running(*here)) here = nullptr;
  }
  if (here) {
    // The session itself lives here: it ends here, and RADIUS hears of it.
    end_session_here(here, false, kStopAdminReset);
    info("REMOTE BROADCAST LOGOUT AND DELETE USER:%s MAC:%s", s.user, s.mac);
    return;
  }
  std::lock_guard firewall(firewall_mutex);
  std::lock_guard table(client_table_mutex);
  client_record* record = client_table_find_mac(s.mac);
  if (!record || record->active != 1) {
    info("UNSUCCESSFULLY REMOTE BROADCAST LOGOUT AND DELETE USER:%s MAC:%s", s.user, s.mac);
    return;
  }
  client_deny(record->address, record->download_text, record->upload_text, record->class_tag,
              record->mark_tag, 0);
  // The record is freed, not parked: a parked record is a session handed over to this gateway,
  // which the device's next sighting re-admits without a login.
  client_session_end(record);
  info("REMOTE BROADCAST LOGOUT AND DELETE USER:%s MAC:%s", s.user, s.mac);
}

void on_device_seen_elsewhere(std::string_view frame) {
  if (!frame_is_valid(frame) || frame_type(frame) != kTypeDeviceSeen) {
    dropped(kTypeDeviceSeen, "not a whole frame");
    return;
  }
  static constexpr std::array<int, 3> kTags = {55, 64, 65};
  auto f = frame_read_fields(frame, kTypeDeviceSeen, kTags);
  const std::string& mac = f[55];
  const std::string& seen_by = f[65];
  if (!is_valid_mac(mac) || !is_valid_ipv4(seen_by) || seen_by.size() > kSeenByMaxChars ||
      !digits_only(f[64])) {
    dropped(kTypeDeviceSeen, "no MAC, gateway address or time");
    return;
  }
  client_record snapshot;
  client_record* record = nullptr;
  {
    std::lock_guard table(client_table_mutex);
    record = client_table_find_mac(mac);
    if (!record || !address_session_running(*record)) return;  // the session is not here
    snapshot = *record;
  }
  snapshot.next = nullptr;
  log_msg(kLogInfo, kTagController, 0, 0, "USER: %s MAC: %s IS NOW ACTIVE %d ms on AP WAN IP: %s",
          snapshot.user.c_str(), mac.c_str(), std::atoi(f[64].c_str()), seen_by.c_str());
  session_fields moving = session_of(snapshot);
  moving.time_left = snapshot.no_time_limit ? 0 : snapshot.time_left;
  const std::uint64_t used = snapshot.download_total + snapshot.upload_total;
  moving.quota = snapshot.no_data_limit ? 0 : (snapshot.quota > used ? snapshot.quota - used : 0);
  report_stop_with_counters_now(snapshot, kStopHostRequest);
  broadcast_session_handover(moving, seen_by, kHandoverTakes);
  std::lock_guard table(client_table_mutex);
  if (record->acct_session_id != snapshot.acct_session_id) return;
  record->active = 1;  // parked: the session now lives at the gateway that sees the device
  record->session_address = kNoAddress;
  confirmed_now(record);
}

void on_session_handover(std::string_view frame) {
  auto e = read_session_event(frame, kTypeHandover);
  if (!e) return;
  const session_fields& s = e->session;
  if (e->mode != kHandoverTakes) {
    std::lock_guard table(client_table_mutex);
    if (client_record* r = client_session_start_mac(s.user, s.address, s.mac, s.download_text,
                                                    s.upload_text, 0, 0, s.time_left, s.quota,
                                                    s.extra_text))
      confirmed_now(r);
    return;
  }
  if (e->target != own_wan()) return;
  std::string address;
  {
    std::lock_guard arp(arp_mutex);
    address = arp_ip_for_mac(s.mac).value_or(s.address);
  }
  info("NEW ACTIVE MAC: %s IP: %s", s.mac, address);
  client_record started;
  {
    std::lock_guard firewall(firewall_mutex);
    std::lock_guard table(client_table_mutex);
    if (!client_table_find_ip(address)) return;
    client_record* record =
        client_session_start(s.user, address, address, s.mac, s.download_text, s.upload_text, 0,
                             0, s.time_left, s.quota, s.extra_text, 0, 1);
    if (!record) {
      info("UNSUCCESSFULLY ADDED MAC: %s IP: %s", s.mac, address);
      return;
    }
    // The device may stand on another address than its ready session: its rules go with it.
    readmit(*record);
    started = *record;
  }
  started.next = nullptr;
  report_start(started);
  info("MAC: %s IS ACTIVE", s.mac);
}

void on_remote_kick(std::string_view frame) {
  if (!frame_is_valid(frame) || frame_type(frame) != kTypeRemoteKick) {
    dropped(kTypeRemoteKick, "not a whole frame");
    return;
  }
  static constexpr std::array<int, 2> kTags = {12, 85};
  auto f = frame_read_fields(frame, kTypeRemoteKick, kTags);
  const std::string& gateway = f[12];
  const std::string& client = f[85];
  if (gateway.empty()) return;
  if (!is_valid_mac(gateway) || !is_valid_mac(client)) {
    dropped(kTypeRemoteKick, "no gateway or client MAC");
    return;
  }
  // Only the gateway the kick names acts on it; the master passes on kicks for its peers.
  if (gateway != current_identity().own_mac) {
    bool master;
    std::string peer_ip;
    {
      std::lock_guard lock(g_vctrl_mutex);
      master = am_i_master() == 1;
      if (peer_record* peer = peer_find_mac(gateway)) peer_ip = peer->ip;
    }
    if (master && !peer_ip.empty()) lan_send_to_gateway(peer_ip, std::string(frame));
    return;
  }
  client_record* record = nullptr;
  {
    std::lock_guard table(client_table_mutex);
    record = client_table_find_mac(client);
  }
  if (record) end_session_here(record, true);
}
