// The embedded web server: its start, the one request handler and the helpers beside it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;
struct mg_request_info;

// The web ports and the memory above which the TLS port exists are the firewall's
// (clients/firewall.h): it redirects clients there and caps their connections.
inline constexpr const char* kWebDocumentRoot = "/www/varnholt";
inline constexpr const char* kWebCertificatePath = "/etc/ssl_cert.pem";
// Origin of the cloud site whose pages call the portal API from a browser.
inline constexpr const char* kCloudOrigin = "https://cloud.varnholt.net";
inline constexpr const char* kWebStartFailure = "Cannot start web server, fatal exit";
// Each worker serves one connection at a time. There are more of them than the firewall lets one
// client hold (kPortalConnectionsPerClient), so one client cannot stop the portal.
inline constexpr int kWebWorkersSmall = 16;  // at or below kHttpsMinMemMb
inline constexpr int kWebWorkersLarge = 64;
// The workers of the running server (kWebWorkersSmall until it starts).
extern std::atomic<int> g_web_workers;
// Longest time a connection may take to send its request headers, and each body read or write;
// the library's default (30 s) let a few slow clients hold every worker.
inline constexpr int kWebRequestTimeoutMs = 5000;
// A connection that sends nothing (no request, no TLS handshake) is kept by the kernel, not by a
// worker, for this long; one still silent after it is closed as it is handed over. So idle
// connections, from however many clients, hold no worker.
inline constexpr int kWebSilentConnectionS = 15;
// Connections the kernel keeps for each web port meanwhile (those that have sent something
// are handed over at once).
inline constexpr int kWebListenBacklog = 2048;

// The server context, for its stop; set once web_server_start's mg_start has returned, null
// before. A request finds its own server through its connection (mg_get_context).
extern mg_context* g_web_ctx;

// Starts the web server with the option list of the gateway's memory class (TLS port and
// kWebWorkersLarge workers above kHttpsMinMemMb). False when it cannot start (logged); the caller
// ends the daemon.
bool web_server_start(double total_mem_mb);

// The request handler: 1 when the request has been answered (also the empty answer), 0 to let
// the library serve the static file.
int handle_http_request(mg_connection* conn);

// One variable of the request's query string: empty when it is absent or its encoded value has
// `size` characters or more.
std::string get_query_var(const mg_request_info* info, std::string_view name, std::size_t size);

// ---- administration ----

// Seed of the token made at start-up, before anyone has logged in.
inline constexpr const char* kAdminStartupSeed = "vrnh";
// The start-up token. Called by main before the web server starts.
void admin_token_init();
// Where the password made at the first start is kept for the operator (root only).
inline constexpr const char* kConsolePasswordPath = "/etc/varnholt_console_password";
// The first start, when the password file holds no record: a random password of this device's
// own, its record in the password file and the password itself in kConsolePasswordPath.
// Nothing when a record is there. Called by main before the web server starts.
void admin_password_first_start();
// Reads the login page and the console from the web folder; a missing page ends the daemon.
void admin_pages_load();
// What the administration roads have main's status gathering refresh; set by main.
struct admin_refreshes {
  std::function<void()> after_login;     // the status figures, before the console opens
  std::function<void()> after_settings;  // the copies of the settings just saved
};
extern admin_refreshes g_admin_refresh;
