// The portal login: the login page's return becomes an Access-Request; an accepted user gets a
// session, its accounting start, the success page and the firewall's admission. Also the road of
// devices on the device whitelist, admitted without a login.
#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/firewall.h"
#include "clients/walled_garden.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "radius/gateway.h"
#include "radius/radius.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

// What the reply callback recorded, copied out under the mutex.
struct login_answer {
  bool done = false;
  radius_wait reply;
};

// Waits for the reply to request `id` (queued with `cookie`), woken when it is recorded, and
// sends the request again each second meanwhile, so one lost datagram does not fail the login.
// A reply counts until the last of the 33 looks of 250 ms would have begun (about 7.75 s);
// without one the answer is the time-out, given when the looks would have ended (about 8.25 s).
login_answer wait_for_answer(std::uint8_t id, std::uintptr_t cookie) {
  using std::chrono::milliseconds;
  const auto sent = std::chrono::steady_clock::now();
  const auto counts_until = sent + milliseconds(kLoginLookIntervalMs) * (kLoginLooks - 2);
  const auto times_out_at = sent + milliseconds(kLoginLookIntervalMs) * kLoginLooks;
  {
    std::unique_lock lock(radius_wait_mutex);
    const auto answered = [id] {
      const radius_wait* record = radius_wait_find(id);
      return record && record->done;
    };
    for (auto resend_at = sent + kLoginResendInterval;; resend_at += kLoginResendInterval) {
      if (radius_wait_done.wait_until(lock, std::min(resend_at, counts_until), answered))
        return {true, *radius_wait_find(id)};
      if (std::chrono::steady_clock::now() >= counts_until) break;
      radius_resend(g_radius, id, cookie);
    }
  }
  radius_cancel(g_radius, id, cookie);
  std::this_thread::sleep_until(times_out_at);
  return {};
}

// Logins waiting for a RADIUS answer hold at most half the web workers; a login beyond them gets
// the error answer at once, so the portal's other pages stay served while the server is away.
class radius_wait_slot {
 public:
  radius_wait_slot() {
    int now = waiting_.load();
    const int most = std::max(1, g_web_workers.load() / 2);
    while (now < most && !waiting_.compare_exchange_weak(now, now + 1)) {
    }
    held_ = now < most;
  }
  ~radius_wait_slot() {
    if (held_) --waiting_;
  }
  radius_wait_slot(const radius_wait_slot&) = delete;
  radius_wait_slot& operator=(const radius_wait_slot&) = delete;

  bool held() const { return held_; }

 private:
  static inline std::atomic<int> waiting_{0};
  bool held_ = false;
};

// The client addresses with a login under way; a client gets one at a time, so a flood of
// logins from a few clients holds no more than that many workers.
class login_slot {
 public:
  explicit login_slot(const std::string& address) : address_(address) {
    std::lock_guard lock(mutex_);
    held_ = addresses_.insert(address_).second;
  }
  ~login_slot() {
    if (!held_) return;
    std::lock_guard lock(mutex_);
    addresses_.erase(address_);
  }
  login_slot(const login_slot&) = delete;
  login_slot& operator=(const login_slot&) = delete;

  bool held() const { return held_; }

 private:
  static inline std::mutex mutex_;
  static inline std::set<std::string> addresses_;
  std::string address_;
  bool held_ = false;
};

void forget_request(std::uint8_t id) {
  std::lock_guard lock(radius_wait_mutex);
  if (radius_wait* record = radius_wait_find(id)) radius_wait_remove(record);
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == std::tolower(static_cast<unsigned char>(t));
         });
}

struct admission {
  std::string address;
  std::string download_text;
  std::string upload_text;
  std::string class_tag;
  std::string mark_tag;
  std::string session_id;
};

}  // namespace

std::string destination_host(std::string_view dst, std::string_view fallback) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!dst.starts_with(scheme)) continue;
    std::string_view host = dst.substr(scheme.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty()) break;
    return std::string(host.substr(0, kHostMaxChars));
  }
  return std::string(fallback);
}

std::optional<std::string> client_arp_mac(const std::string& address) {
  return g_web_mac_lookup(address);
}

std::string_view window_closing_page() {
  return "<html><script type=\"text/javascript\">window.open('javascript:window.open(\"\", "
         "\"_self\", \"\");window.close();', '_self');</script></html>";
}

rate_texts login_rate_texts(std::uint32_t max_up, std::uint32_t max_down,
                            std::string_view rate_limit) {
  rate_texts out;
  if (max_up != 0 && max_down != 0) {
    out.upload = strfmt("%lukbit", static_cast<unsigned long>(max_up / 1024));
    out.download = strfmt("%lukbit", static_cast<unsigned long>(max_down / 1024));
    return out;
  }
  const int read = split_path2(rate_limit, out.upload, out.download);
  str_lower(out.upload);
  str_lower(out.download);
  // Only a plain "up/down" pair gets the unit; a text with more parts stands as it is.
  const bool two_parts = read == 2 && std::count(rate_limit.begin(), rate_limit.end(), '/') == 1;
  if (two_parts) {
    out.upload += "bit";
    out.download += "bit";
  }
  return out;
}

std::string day_time_text(std::uint32_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return strfmt("%d.%02d:%02d:%02d", tm.tm_yday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string mebibytes_text(std::uint64_t bytes) {
  return strfmt("%llu MB", static_cast<unsigned long long>(bytes >> 20));
}

std::string session_time_text(std::uint32_t session_timeout_s) {
  return session_timeout_s == 0 ? kUnlimited : day_time_text(session_timeout_s);
}

std::string quota_text(std::uint64_t quota_bytes) {
  return quota_bytes == 0 ? kUnlimited : mebibytes_text(quota_bytes);
}

std::string followed_destination(std::string_view dst) {
  // Anything else (javascript:, data:, a relative path) would run or open in the gateway's own
  // origin; without a destination the page refreshes itself, which an admitted client sees as
  // the status page.
  for (std::string_view scheme : {"http://", "https://"})
    if (dst.size() > scheme.size() && starts_with_no_case(dst, scheme)) return std::string(dst);
  return {};
}

std::string compose_success_page(const success_inputs& in) {
  const std::string dst = html_escape(followed_destination(in.dst));
  std::string page =
      "HTTP/1.0 200 OK \r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "\r\n"
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
      "<head>\n";
  page += "<meta http-equiv=\"refresh\" content=\"0;URL=" + dst + "\" />\n";
  page +=
      "<title>Varnholt</title>\n"
      "</head>\n"
      "<body>\n"
      "<div style=\"display:none\">\n"
      "<table>\n";
  const std::pair<const char*, std::string> rows[] = {{"Account", in.user},
                                                      {"Time", in.time_text},
                                                      {"Download Limit Speed", in.download},
                                                      {"Upload Limit Speed", in.upload},
                                                      {"Quota", in.quota_text},
                                                      {"Total Downloaded", "0 MB"},
                                                      {"Total Uploaded", "0 MB"}};
  for (const auto& [label, value] : rows)
    page += std::string("<tr><td>") + label + "</td><td>" + html_escape(value) + "</td></tr>\n";
  page +=
      "</table>\n"
      "</div>\n";
  page += "<form method=\"get\" action=\"" + dst + "\">\n";
  page +=
      "<input type=\"submit\" value=\"Continue...\" />\n"
      "</form>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

void portal_login(const web_request& req, const std::string& username, const std::string& password,
                  const std::string& dst) {
  auto mac = client_arp_mac(req.client_address);
  if (!mac) return;  // no ARP entry: the empty answer
  // A second login while the first waits for its answer cannot be sent.
  const login_slot slot(req.client_address);
  if (!slot.held()) {
    send_short_reply(req.conn, kRadiusErrorText);
    return;
  }
  str_upper(*mac);
  std::string dashed = *mac;
  replace_char(dashed, ':', '-');

  const radius_wait_slot waiting;
  if (!waiting.held()) {
    send_short_reply(req.conn, kRadiusErrorText);
    return;
  }

  static std::atomic<std::uintptr_t> last_cookie{0};
  const std::uintptr_t cookie = ++last_cookie;
  std::uint8_t id = 0;
  bool sent = false;
  {
    // Registered before the listener can look for it: a reply waits for the mutex. A request
    // that could not be made or queued has no identifier of its own to wait for.
    std::lock_guard lock(radius_wait_mutex);
    sent = radius_send_access_request(username, password, dashed, req.client_address, id,
                                      cookie) == 0;
    if (sent) radius_wait_add(id);
  }
  if (!sent) {
    send_short_reply(req.conn, kRadiusErrorText);
    return;
  }

  const login_answer answer = wait_for_answer(id, cookie);
  if (!answer.done) {
    send_short_reply(req.conn, kRadiusTimeoutText);
  } else if (answer.reply.accepted != 1) {
    // The login page offers the next try with the guest's destination, not the gateway.
    send_redirect_page(req.conn, req.client_address, *mac, destination_host(dst, req.host),
                       kLoginRejected);
  } else {
    const radius_wait& reply = answer.reply;
    const rate_texts rates = login_rate_texts(reply.max_up, reply.max_down, reply.rate_limit);
    admission admit;
    client_record* record = nullptr;
    {
      std::lock_guard lock(client_table_mutex);
      record = client_session_start(username, req.client_address, req.client_address, dashed,
                                    rates.download, rates.upload, 0, 0,
                                    static_cast<std::int32_t>(reply.session_timeout), reply.quota,
                                    req.user_agent_class, 0, 1);
      if (record) {
        record->last_interim = g_now_s.load();
        record->interim_interval = reply.interim_interval;
        admit = {record->address,   record->download_text, record->upload_text,
                 record->class_tag, record->mark_tag,      record->acct_session_id};
      }
    }
    // The session is reported and the success page sent only once its rules are in place.
    bool admitted = false;
    if (record) {
      std::lock_guard firewall(firewall_mutex);
      admitted = client_allow(admit.address, admit.download_text, admit.upload_text,
                              admit.class_tag, admit.mark_tag, 0);
      if (!admitted)
        client_deny(admit.address, admit.download_text, admit.upload_text, admit.class_tag,
                    admit.mark_tag, 0);
    }
    if (record) {
      std::lock_guard lock(client_table_mutex);
      const bool same_session = record->active == 1 && record->acct_session_id == admit.session_id;
      if (admitted && same_session) {
        radius_send_acct_start(*record);
        announce_login(*record);
      } else if (same_session) {
        client_session_end(record);
        log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
                "login of %s: the firewall did not admit the client, session ended",
                admit.address.c_str());
      }
    }
    if (!admitted) {
      send_redirect_page(req.conn, req.client_address, *mac, req.host, kLoginUnexpected);
    } else {
      write_reply(req.conn,
                  compose_success_page({dst, username, session_time_text(reply.session_timeout),
                                        rates.download, rates.upload, quota_text(reply.quota)}));
    }
  }
  forget_request(id);
}

void device_whitelist_road(const web_request& req) {
  const auto mac = client_arp_mac(req.client_address);
  if (!mac) return;  // no ARP entry: the empty answer
  bool listed = false;
  {
    std::lock_guard firewall(firewall_mutex);
    std::lock_guard whitelist(mac_whitelist_mutex);
    if (mac_whitelist_entry* entry = mac_whitelist_find(*mac)) {
      listed = true;
      if (entry->last_address != req.client_address) {
        if (entry->last_address.empty()) {
          client_allow(req.client_address, kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
          log_msg(kLogInfo, kTagInfo, 0, 0,
                  "WHITELISTED DEVICE WITH MAC '%s' AND IP '%s' IS ACCEPTED", mac->c_str(),
                  req.client_address.c_str());
        } else {
          client_deny(entry->last_address, kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
          client_allow(req.client_address, kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
          log_msg(kLogInfo, kTagInfo, 0, 0,
                  "WHITELISTED DEVICE WITH MAC '%s' CHANGED IP TO '%s' AND ACCEPTED", mac->c_str(),
                  req.client_address.c_str());
        }
        entry->last_address = req.client_address;
      }
    }
  }
  if (listed)
    send_short_reply(req.conn, window_closing_page());
  else
    send_redirect_page(req.conn, req.client_address, *mac, req.host, "");
}
