// What the files of the web server share; private to src/web and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/firewall.h"
#include "web/web.h"

struct client_record;
struct mg_connection;
struct mg_request_info;
struct radius_wait;

inline constexpr std::size_t kHostMaxChars = 23;
inline constexpr std::size_t kUserAgentMaxChars = 255;
inline constexpr std::size_t kUserAgentClassMaxChars = 31;
inline constexpr std::size_t kDocPathMaxChars = 255;
// Longest request body read for form variables; a longer one yields no variables.
inline constexpr long long kFormBodyMaxBytes = 65536;
inline constexpr const char* kPasswordFileName = ".spasswd";
inline constexpr const char* kAdminHost = "10.200.1.1";
inline constexpr const char* kAdminHostWithPort = "10.200.0.1:8089";

// Ports the handler tells apart. The daemon's are fixed; tests listen elsewhere.
struct web_port_roles {
  int web = kWebPort;
  int portal = kPortalHttpPort;
  int portal_tls = kPortalHttpsPort;
};
extern web_port_roles g_web_ports;
// How the handler finds a client's MAC: the kernel's neighbour table (tests give a fixture).
using mac_lookup = std::optional<std::string> (*)(std::string_view address);
extern mac_lookup g_web_mac_lookup;
// Set when the server starts: whether the gateway has the TLS port (more than kHttpsMinMemMb).
extern bool g_web_tls_class;

// Starts the server with these option pairs (the daemon's lists or a test's); loads the TLS
// shim first when a TLS port is asked for. False (logged) when it cannot start.
bool web_server_start_options(const std::vector<std::pair<std::string, std::string>>& options);
// The daemon's option list for a memory class, in the order the library is given it.
std::vector<std::pair<std::string, std::string>> web_option_list(double total_mem_mb);
// Stops the server (tests only; the daemon never stops it).
void web_server_stop();

// ---- the web folder ----

// Where the files the library serves are (its "document_root"); set when the server starts.
void web_folder_set_root(std::string_view root);
// True when `path` (below the root, "/" first) names a file of the web folder that is not a
// folder, as a file status call would tell within the last second. A path that makes the full
// name longer than kDocPathMaxChars names none.
bool web_folder_has_file(const std::string& path);

// ---- request values ----

// The values the handler takes from one request.
struct web_request {
  mg_connection* conn = nullptr;
  const mg_request_info* info = nullptr;
  std::string client_address;  // dotted decimal
  std::string host;            // at most kHostMaxChars; empty without a Host header
  std::string user_agent_class;
  std::string path;  // decoded path without the query; empty for a request not for this host
  std::string method;
  int local_port = 0;
};

// User-Agent class of an upper-cased header value ("N/A" when nothing matches).
std::string classify_user_agent(std::string_view upper_value);

// Variable `name` of a text of name=value pairs joined by "&": the first pair whose name equals
// it without regard to case, its value decoded (%xx and "+"). Empty when absent or when the
// encoded value has `size` characters or more; a decoded NUL ends the value.
std::string form_var(std::string_view text, std::string_view name, std::size_t size);
// The text the request variables come from: the query string for GET, else the body (read
// whole up to its Content-Length). nullopt when there are none.
std::optional<std::string> request_var_text(const web_request& req);

// Answers a portal API path ("/api_get_logged", ...); the unadmitted road also traces the
// HTTPS question.
void serve_portal_api(const web_request& req, bool unadmitted_road);

// MAC of a client address from the neighbour table (g_web_mac_lookup), as the ARP table prints it.
std::optional<std::string> client_arp_mac(const std::string& address);

// ---- escaping ----

// `text` for an HTML attribute value or element text.
std::string html_escape(std::string_view text);
// A request value for a URL query inside the Location header: characters that would end the
// header or change the query's structure become %XX; every other character stays as it is.
std::string location_value(std::string_view text);
// `text` inside a JSON string: quotes, backslashes and control characters escaped.
std::string json_escape(std::string_view text);
// Letters, digits and "._-$,;~()" kept, every other byte as "%xx"; ends before the first piece
// that would pass `max_chars`.
std::string percent_encode_cut(std::string_view text, std::size_t max_chars);

// ---- writing ----

// Writes `text` in one call, so a reply that fits the socket's buffer leaves in one segment.
void write_reply(mg_connection* conn, std::string_view text);
void send_404(mg_connection* conn);
// "HTTP/1.1 200 OK" with Content-Length and the text.
void send_short_reply(mg_connection* conn, std::string_view text);

// ---- redirect page ----

struct redirect_inputs {
  std::string login_url;
  std::string identity;
  std::string interface_name;
  std::string mac;
  std::string client_address;
  std::string host;
  std::string error;
  std::string login_only_host;
  std::string scheme;      // "http" or "https"
  bool tls_class = false;  // gateway with more than kHttpsMinMemMb
};
// The whole reply (head and body).
std::string compose_redirect_page(const redirect_inputs& in);
// Fills the inputs from the gateway's globals and the configuration and sends the page.
void send_redirect_page(mg_connection* conn, std::string_view client_address, std::string_view mac,
                        std::string_view host, std::string_view error);

// ---- login ----

inline constexpr const char* kLoginRejected =
    "Wrong username or password, or expired account, or quota";
inline constexpr const char* kLoginUnexpected = "Unexpected error";
inline constexpr const char* kRadiusErrorText = "Radius Error";
inline constexpr const char* kRadiusTimeoutText = "Radius Timeout";
inline constexpr std::size_t kUsernameSize = 100;
inline constexpr std::size_t kPasswordSize = 100;
inline constexpr std::size_t kDstSize = 160;
inline constexpr int kLoginLooks = 33;
inline constexpr int kLoginLookIntervalMs = 250;
// How often a login's unanswered Access-Request is sent again while it waits.
inline constexpr std::chrono::seconds kLoginResendInterval{1};

// The page that makes the browser window close itself (133 bytes).
std::string_view window_closing_page();

struct rate_texts {
  std::string upload;
  std::string download;
};
rate_texts login_rate_texts(std::uint32_t max_up, std::uint32_t max_down,
                            std::string_view rate_limit);
inline constexpr const char* kUnlimited = "UNLIMITED";
// "%d.%02d:%02d:%02d": day of the year, hours, minutes and seconds of the UTC date `seconds`
// denotes (counted from 1970-01-01).
std::string day_time_text(std::uint32_t seconds);
// "%llu MB" of whole mebibytes, rounded down.
std::string mebibytes_text(std::uint64_t bytes);
// Texts of the success page: UNLIMITED for 0, else day_time_text / mebibytes_text.
std::string session_time_text(std::uint32_t session_timeout_s);
std::string quota_text(std::uint64_t quota_bytes);

struct success_inputs {
  std::string dst;
  std::string user;
  std::string time_text;
  std::string download;
  std::string upload;
  std::string quota_text;
};
// `dst` when it is an http:// or https:// address (scheme in any case), else empty.
std::string followed_destination(std::string_view dst);
// The success page; it sends the browser on to followed_destination(dst).
std::string compose_success_page(const success_inputs& in);

// The host of the destination `dst` (an http or https address), cut as a request's Host is;
// `fallback` when dst names none.
std::string destination_host(std::string_view dst, std::string_view fallback);
// "/linkloginonly" with username and password: the RADIUS road.
void portal_login(const web_request& req, const std::string& username, const std::string& password,
                  const std::string& dst);
// Every other request of an unadmitted client: the device whitelist, else the redirect page.
void device_whitelist_road(const web_request& req);

// ---- status and logout ----

struct status_inputs {
  std::string address;
  std::string mac;
  std::string user;
  std::string time_text;
  std::string download;
  std::string upload;
  std::string data_left;  // what the quota leaves, or UNLIMITED
  std::string downloaded;
  std::string uploaded;
};
// The whole status page (head and body).
std::string compose_status_page(const status_inputs& in);
// The page's texts from a session's record.
status_inputs status_of(const client_record& record);
// A client whose address holds a running session: "/logout" on the portal ports ends it, the
// portal API paths of this road go to the API, everything else gets the status page. False,
// with nothing answered, when the address holds no running session.
bool admitted_client_road(const web_request& req);
