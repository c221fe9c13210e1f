// The one request handler: picks the road that answers each request.
#include <civetweb.h>

#include <array>
#include <cctype>
#include <string>

#include "core/globals.h"
#include "core/strutil.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

constexpr const char* kLoginPath = "/linkloginonly";

struct agent_class {
  const char* needle;
  const char* name;
};
constexpr std::array<agent_class, 16> kAgentClasses = {{{"ANDROID", "Android"},
                                                        {"IPHONE", "iPhone"},
                                                        {"IPAD", "iPad"},
                                                        {"IPOD", "iPod"},
                                                        {"WINDOWS PHONE", "Windows Phone"},
                                                        {"HTC_", "Windows Phone"},
                                                        {"SYMBIAN", "Symbian"},
                                                        {"SUNOS", "SunOS"},
                                                        {"FREEBSD", "FreeBSD"},
                                                        {"PLAYSTATION", "PlayStation"},
                                                        {"NINTENDO", "Nintendo"},
                                                        {"J-PHONE", "J-PHONE"},
                                                        {"WINDOWS", "Windows"},
                                                        {"LINUX", "Linux"},
                                                        {"MACINTOSH", "Macintosh"},
                                                        {"BLACKBERRY", "BlackBerry"}}};

// Paths of pictures, styles and scripts: an unadmitted client gets no answer for them.
constexpr std::array<const char*, 15> kAssetTexts = {
    ".jpg",  "/favicon.ico", ".png", ".gif", ".css", ".js",   ".cab",  ".mp4",
    ".webm", ".ogv",         ".eot", ".svg", ".ttf", ".woff", ".woff2"};

bool header_name_is(const char* name, const char* upper) {
  for (; *name && *upper; ++name, ++upper)
    if (std::toupper(static_cast<unsigned char>(*name)) != *upper) return false;
  return *name == '\0' && *upper == '\0';
}

// Host and User-Agent of the request: the last of each, cut to their sizes.
void read_headers(web_request& req) {
  std::string user_agent;
  bool has_agent = false;
  for (int i = 0; i < req.info->num_headers; ++i) {
    const mg_header& h = req.info->http_headers[i];
    if (!h.name || !h.value) continue;
    if (header_name_is(h.name, "HOST")) {
      req.host = std::string(h.value).substr(0, kHostMaxChars);
    } else if (header_name_is(h.name, "USER-AGENT")) {
      user_agent = std::string(h.value).substr(0, kUserAgentMaxChars);
      has_agent = true;
    }
  }
  if (has_agent) {
    str_upper(user_agent);
    req.user_agent_class = classify_user_agent(user_agent);
  }
}

// A file of the web folder the library may serve. The folder's password file never is.
enum class static_file { none, serve, refuse };
static_file check_static_file(const web_request& req) {
  if (req.path.empty()) return static_file::none;
  if (!web_folder_has_file(req.path)) return static_file::none;
  const auto slash = req.path.rfind('/');
  const std::string_view base =
      std::string_view(req.path).substr(slash == std::string::npos ? 0 : slash + 1);
  return base == kPasswordFileName ? static_file::refuse : static_file::serve;
}

constexpr std::array<const char*, 6> kPortalApiPaths = {"/api_get_config", "/api_speed_limit",
                                                        "/api_get_ad",     "/api_get_logged",
                                                        "/api_is_https",   "/api_new_user"};

bool is_portal_api_path(const std::string& path) {
  for (const char* api : kPortalApiPaths)
    if (path == api) return true;
  return false;
}

bool is_asset_path(const std::string& path) {
  for (const char* text : kAssetTexts)
    if (path.find(text) != std::string::npos) return true;
  return false;
}

bool is_portal_side_port(int port) {
  return port == g_web_ports.web || port == g_web_ports.portal || port == g_web_ports.portal_tls;
}

// An unadmitted client's road: the login, or the device whitelist and the redirect.
void unadmitted_client_road(const web_request& req) {
  if (req.path == kLoginPath) {
    const auto vars = request_var_text(req);
    const std::string text = vars.value_or("");
    const std::string username = form_var(text, "username", kUsernameSize);
    const std::string password = form_var(text, "password", kPasswordSize);
    if (!username.empty() && !password.empty()) {
      portal_login(req, username, password, form_var(text, "dst", kDstSize));
      return;
    }
  }
  device_whitelist_road(req);
}

}  // namespace

std::string classify_user_agent(std::string_view upper_value) {
  for (const auto& c : kAgentClasses)
    if (upper_value.find(c.needle) != std::string_view::npos) return c.name;
  return "N/A";
}

int handle_http_request(mg_connection* conn) {
  web_request req;
  req.conn = conn;
  req.info = mg_get_request_info(conn);
  if (!req.info) return 0;
  req.client_address = req.info->remote_addr;
  req.method = req.info->request_method ? req.info->request_method : "";
  // A request line in absolute form for another host has no local path.
  req.path = req.info->local_uri ? req.info->local_uri : "";
  req.local_port = req.info->server_port;

  // The supervisor's health probe expects this answer.
  if (req.client_address == "127.0.0.1") {
    send_404(conn);
    return 1;
  }
  read_headers(req);

  if (req.host == kAdminHost || req.host == kAdminHostWithPort) return admin_road(req);
  switch (check_static_file(req)) {
    case static_file::serve:
      return 0;
    case static_file::refuse:
      send_404(conn);
      return 1;
    case static_file::none:
      break;
  }
  if (g_hotspot_running.load() == 0 || !is_portal_side_port(req.local_port)) {
    // With the hotspot stopped the login page's questions are still answered, but for its
    // configuration.
    if (g_hotspot_running.load() == 0 && is_portal_side_port(req.local_port) &&
        is_portal_api_path(req.path) && req.path != "/api_get_config") {
      serve_portal_api(req, false);
    } else {
      send_404(conn);
    }
    return 1;
  }
  if (is_asset_path(req.path)) return 1;
  if (admitted_client_road(req)) return 1;
  if (req.method != "GET" && req.method != "POST") {
    send_404(conn);
    return 1;
  }
  if (is_portal_api_path(req.path)) {
    serve_portal_api(req, true);
    return 1;
  }
  unadmitted_client_road(req);
  return 1;
}
