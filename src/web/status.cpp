// The admitted client's road: the status page with the session's figures, and the logout that
// ends the session and sends the browser back to the login page.
#include <civetweb.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/cluster_events.h"
#include "clients/firewall.h"
#include "clients/session_report.h"
#include "core/log.h"
#include "core/strutil.h"
#include "radius/gateway.h"
#include "radius/radius.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr const char* kLogoutPath = "/logout";

// Paths of the portal API this road offers; every other path gets the status page.
constexpr std::array<const char*, 4> kAdmittedApiPaths = {"/api_get_config", "/api_speed_limit",
                                                          "/api_get_ad", "/api_get_logged"};

bool is_admitted_api_path(const std::string& path) {
  for (const char* api : kAdmittedApiPaths)
    if (path == api) return true;
  return false;
}

std::string dashed_upper(std::string mac) {
  str_upper(mac);
  replace_char(mac, ':', '-');
  return mac;
}

// Ends the session whose figures `session` holds, its Stop carrying the octets counted up to
// the end, then answers the redirect page so the browser lands on the login page.
void logout(const web_request& req, client_record* record, const client_record& session,
            const std::string& arp_mac) {
  if (g_radius == nullptr) return;  // no Stop can be made: the empty answer; it stays
  // Another road may have ended it meanwhile; a new session is not this one.
  const auto ended = end_session_with_counters_now(
      record, session.acct_session_id, kStopUserRequest,
      [](const client_record& r, std::uint32_t cause) { return radius_send_acct_stop(r, cause); });
  if (ended) announce_logout(ended->session);
  send_redirect_page(req.conn, req.client_address, arp_mac, req.host, "");
}

}  // namespace

std::string compose_status_page(const status_inputs& in) {
  std::string page = "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\nPragma: no-cache\r\n";
  page += "Ip: " + in.address + "\r\n";
  page += "MAC: " + in.mac + "\r\n";
  page +=
      "Is-HTTPS: 1\r\n"
      "\r\n"
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\" xml:lang=\"en\">\r\n"
      "<head>\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\r\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\r\n"
      "<title>Hotspot</title>\r\n"
      "<style type=\"text/css\">\r\n"
      "body { font-family: sans-serif; font-size: 16px; }\r\n"
      "th { text-align: right; }\r\n"
      "td { text-align: left; }\r\n"
      ".button { background: linear-gradient(#2b7bbd, #1d6fb8); color: #fff; border: 1px solid "
      "#1d6fb8; border-radius: 4px; padding: 8px 24px; font-size: 16px; }\r\n"
      "</style>\r\n"
      "</head>\r\n"
      "<body>\r\n"
      "<table align=\"center\">\r\n";
  page += "<tr><td colspan=\"2\" align=\"center\">" + html_escape(in.user) + "</td></tr>\r\n";
  const std::pair<const char*, const std::string&> rows[] = {
      {"Time", in.time_text},       {"Download", in.download},     {"Upload", in.upload},
      {"Data left", in.data_left}, {"Downloaded", in.downloaded}, {"Uploaded", in.uploaded}};
  for (const auto& [label, value] : rows)
    page += std::string("<tr><th>") + html_escape(label) + "&nbsp;</th><td>&nbsp;" + html_escape(value) +
            "</td></tr>\r\n";
  page +=
      "<tr><td colspan=\"2\" align=\"center\">"
      "<form action='http://1.0.0.0/logout' method='post'>"
      "<input type='submit' class='button' value='LOGOUT' /></form></td></tr>\r\n"
      "</table>\r\n"
      "</body>\r\n"
      "</html>\r\n";
  return page;
}

status_inputs status_of(const client_record& r) {
  const std::uint64_t used = r.download_total + r.upload_total;
  return {r.address,
          r.mac,
          r.user,
          r.no_time_limit ? kUnlimited : day_time_text(std::max<std::int32_t>(r.time_left, 0)),
          r.download_text,
          r.upload_text,
          r.no_data_limit ? kUnlimited : mebibytes_text(r.quota - std::min(r.quota, used)),
          mebibytes_text(r.download_total),
          mebibytes_text(r.upload_total)};
}

bool admitted_client_road(const web_request& req) {
  client_record* record = nullptr;
  client_record session;
  {
    std::lock_guard table(client_table_mutex);
    record = client_table_find_ip(req.client_address);
    if (!record || record->active != 1) return false;
    session = *record;
  }
  session.next = nullptr;
  // The record of an address may hold a session of another device (one handed over and known
  // only by its MAC): a client sees and ends only its own.
  const auto arp_mac = client_arp_mac(req.client_address);
  if (!arp_mac || dashed_upper(*arp_mac) != session.mac) {
    log_msg(kLogInfo, kTagInfo, 0, 0, "STATUS REFUSED: %s (MAC %s) does not hold session %s",
            req.client_address.c_str(), arp_mac ? arp_mac->c_str() : "unknown",
            session.acct_session_id.c_str());
    send_404(req.conn);
    return true;
  }
  const bool portal_port =
      req.local_port == g_web_ports.portal || req.local_port == g_web_ports.portal_tls;
  if (portal_port && req.path == kLogoutPath)
    logout(req, record, session, *arp_mac);
  else if (is_admitted_api_path(req.path))
    serve_portal_api(req, false);
  else
    write_reply(req.conn, compose_status_page(status_of(session)));
  return true;
}
