// The captive-portal redirect page: a 302 to the external login page with the gateway's and the
// client's identity, repeated in a form that submits itself.
#include <array>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/runner.h"
#include "core/status.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr const char* kPortalAddress = "10.200.0.1";
constexpr const char* kLogoutLink = "http://1.0.0.0/logoff";

struct query_field {
  const char* name;
  std::string value;
};

std::array<query_field, 17> query_fields(const redirect_inputs& in) {
  const std::string scheme = in.tls_class ? in.scheme : std::string("http");
  const std::string login_only = scheme + "://" + in.login_only_host + "/linkloginonly";
  return {{{"identity", in.identity},
           {"hostname", kPortalAddress},
           {"server-name", "server1"},
           {"interface-name", in.interface_name},
           {"login-by", ""},
           {"mac", in.mac},
           {"ip", in.client_address},
           {"username", ""},
           {"link-login", "radiusauth"},
           {"link-orig", in.host},
           {"error", in.error},
           {"chap-id", ""},
           {"chap-challenge", ""},
           {"link-login-only", login_only},
           {"link-orig-esc", ""},
           {"mac-esc", ""},
           {"link-logout", kLogoutLink}}};
}

// A header line never carries a line break, whatever the settings hold.
std::string without_line_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

}  // namespace

std::string compose_redirect_page(const redirect_inputs& in) {
  const auto fields = query_fields(in);
  std::string query;
  for (const auto& field : fields) {
    if (!query.empty()) query += '&';
    query += field.name;
    query += '=';
    // The requested host comes from the client; every other value is the gateway's own and
    // stands as it is.
    query +=
        field.name == std::string_view("link-orig") ? location_value(field.value) : field.value;
  }

  std::string body =
      "<html>\r\n"
      "<head><title>...</title></head>\r\n"
      "<body>\r\n"
      "<center>Redirecting... Click Continue if nothing happens<br>\r\n";
  body +=
      "<form name=\"redirect\" action=\"" + html_escape(in.login_url) + "\" method=\"post\">\r\n";
  for (const auto& field : fields)
    body += std::string("<input type=\"hidden\" name=\"") + field.name + "\" value=\"" +
            html_escape(field.value) + "\">\r\n";
  body +=
      "<input type=\"submit\" value=\"continue\">\r\n"
      "</form>\r\n"
      "<script language=\"JavaScript\">\r\n"
      "<!--\r\n"
      "   document.redirect.submit();\r\n"
      "//-->\r\n"
      "</script></center>\r\n"
      "</body>\r\n"
      "</html>\r\n";

  std::string page =
      "HTTP/1.0 302 Moved Temporarily \r\n"
      "Connection: close\r\n"
      "Expires: Fri, 01 Jan 1971 00:00:00 GMT\r\n";
  page += without_line_breaks("Location: " + in.login_url + "?" + query) + "\r\n";
  page +=
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache, must-revalidate\r\n";
  page += strfmt("Content-Length: %zu\r\n\r\n", body.size());
  page += body;
  return page;
}

void send_redirect_page(mg_connection* conn, std::string_view client_address, std::string_view mac,
                        std::string_view host, std::string_view error) {
  const hs_config* config = g_config.load();
  redirect_inputs in;
  in.login_url = g_login_url;
  in.identity = g_gateway_mac_id;
  in.interface_name = g_lan_bridge;
  in.mac = mac;
  in.client_address = client_address;
  in.host = host;
  in.error = error;
  in.login_only_host = status_get().cfg_ip_based_auth == 1 ? kPortalAddress : g_portal_host;
  in.scheme = config->enabled_https_redir == 1 ? "https" : "http";
  in.tls_class = g_web_tls_class;
  write_reply(conn, compose_redirect_page(in));
}
