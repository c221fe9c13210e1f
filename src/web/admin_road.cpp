// The administration road: the pages, the login, logout and the password change.
#include <civetweb.h>

#include <array>
#include <optional>

#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr const char* kAdminTextHead = "HTTP/1.0 200 OK \r\nContent-Type: application/json \r\n\r\n";
constexpr const char* kLoginFormPath = "/login_admin";
constexpr std::size_t kForLoginSize = 4;  // "yes" and its NUL: a longer value is absent
// Neither cookie is for the page's script or for a request another site starts.
constexpr const char* kCookieAttributes = "; HttpOnly; SameSite=Strict";

// Served from the web folder without a session: the images and the walled garden's services.
constexpr std::array<const char*, 6> kOpenFilePaths = {
    "/logo-t1.png",       "/refresh_blue.png", "/favicon-32x32.png",
    "/favicon-16x16.png", "/favicon.ico",      "/walled_garden_services.txt"};

// The whole replies of the two pages, made once when they are loaded. The console's reply is
// cut where the page holds its session token, which is written in between for each request.
std::string g_login_reply;
std::string g_console_reply;
std::string g_console_reply_rest;
bool g_console_takes_token = false;
// The console page's element that hands its script the token (the cookie is out of its reach).
constexpr std::string_view kConsoleTokenMark = "<meta name=\"sessauth\" content=\"";

// Head, then every piece of the page between line feeds followed by CR LF.
std::string page_reply(std::string_view page) {
  std::string reply = "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\n\r\n";
  reply.reserve(reply.size() + page.size() + page.size() / 16);
  for (;;) {
    const std::size_t lf = page.find('\n');
    reply.append(page.substr(0, lf));
    reply += "\r\n";
    if (lf == std::string_view::npos) break;
    page.remove_prefix(lf + 1);
  }
  return reply;
}

std::optional<std::string> cookie(const web_request& req, const char* name, std::size_t size) {
  const char* header = mg_get_header(req.conn, "Cookie");
  if (!header) return std::nullopt;
  std::string value(size, '\0');
  const int n = mg_get_cookie(header, name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// A request value fit for one log line.
std::string log_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void send_success_redirect(const web_request& req, const std::string& token) {
  write_reply(req.conn,
              strfmt("HTTP/1.1 302 Found\r\nSet-Cookie: for_login=no%s\r\n"
                     "Set-Cookie: sessauth=%s%s%s\r\nLocation: %s\r\n\r\n",
                     kCookieAttributes, token.c_str(), kCookieAttributes,
                     req.info->is_ssl ? "; Secure" : "", kConsolePagePath));
}

// The form post of the login page, checked against the password file.
void check_credentials(const web_request& req) {
  std::string user, password;
  if (req.method == "POST" && req.path == kLoginFormPath) {
    const std::string text = request_var_text(req).value_or("");
    user = form_var(text, "username", kUsernameSize);
    password = form_var(text, "password", kPasswordSize);
  }
  if (user.empty() || password.empty()) {
    send_login_redirect(req.conn);
    return;
  }
  // A client that failed too often is not checked until its wait has passed.
  if (!login_guard_allows(req.client_address)) {
    send_login_redirect(req.conn, login_refusal::wait);
    return;
  }
  if (!admin_credentials_valid(user, password)) {
    login_guard_failed(req.client_address);
    log_msg(kLogInfo, kTagInfo, 0, 0, "Administration login failed: user '%s' from %s",
            log_safe(user).c_str(), req.client_address.c_str());
    send_login_redirect(req.conn, login_refusal::failed);
    return;
  }
  login_guard_succeeded(req.client_address);
  const std::string token = admin_token_renew(user);
  if (g_admin_refresh.after_login) g_admin_refresh.after_login();
  send_success_redirect(req, token);
}

}  // namespace

void admin_pages_set(std::string_view login_page, std::string_view console_page) {
  g_login_reply = page_reply(login_page);
  g_console_reply = page_reply(console_page);
  g_console_reply_rest.clear();
  const std::size_t mark = g_console_reply.find(kConsoleTokenMark);
  g_console_takes_token = mark != std::string::npos;
  if (!g_console_takes_token) return;
  g_console_reply_rest = g_console_reply.substr(mark + kConsoleTokenMark.size());
  g_console_reply.resize(mark + kConsoleTokenMark.size());
}

void admin_pages_load() {
  const std::string root = kWebDocumentRoot;
  admin_pages_set(read_file_to_str(root + "/login.html"), read_file_to_str(root + "/admin.html"));
}

void send_admin_text(mg_connection* conn, std::string_view text) {
  std::string reply = kAdminTextHead;
  reply.append(text);
  write_reply(conn, reply);
}

void send_admin_number(mg_connection* conn, long long value) {
  send_admin_text(conn, std::to_string(value));
}

void send_admin_length(mg_connection* conn, std::string_view body) {
  std::string reply = strfmt(
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
      body.size());
  reply.append(body);
  write_reply(conn, reply);
}

void send_login_redirect(mg_connection* conn, login_refusal why) {
  const char* query = why == login_refusal::failed ? "?failed" : why == login_refusal::wait ? "?wait" : "";
  write_reply(conn, strfmt("HTTP/1.1 302 Found\r\nSet-Cookie: for_login=yes%s\r\nLocation: %s%s\r\n\r\n",
                           kCookieAttributes, kLoginPagePath, query));
}

void admin_logout(const web_request& req) {
  if (admin_token_renew("").empty()) return;
  send_login_redirect(req.conn);
}

void admin_set_password(const web_request& req) {
  const std::string password = get_query_var(req.info, "password", kPasswordSize);
  send_admin_text(req.conn, set_admin_password(password) ? "ok" : "error");
}

int admin_road(const web_request& req) {
  if (req.method == "GET" && admin_api_answer(req)) return 1;
  if (req.method == "POST" && req.path == "/uploadfrmw") {
    admin_upload_firmware(req);
    return 1;
  }
  if (req.method == "POST" && req.path == "/uploadssl") {
    admin_upload_certificate(req);
    return 1;
  }
  if (req.path == kLoginPagePath) {
    write_reply(req.conn, g_login_reply);
    return 1;
  }
  for (const char* file : kOpenFilePaths)
    if (req.path == file) return 0;
  if (cookie(req, "for_login", kForLoginSize) == "yes") {
    check_credentials(req);
    return 1;
  }
  const auto session = cookie(req, "sessauth", kAdminTokenSize);
  if (!session || !admin_token_matches(*session) || req.path != kConsolePagePath) {
    send_login_redirect(req.conn);
    return 1;
  }
  write_reply(req.conn, g_console_takes_token ? g_console_reply + *session + g_console_reply_rest
                                              : g_console_reply);
  return 1;
}
