// The administration side of the web server: the session token, the login, the pages and the
// API chain. Private to src/web and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/walled_garden.h"
#include "core/config.h"
#include "core/uci.h"

struct mg_connection;
struct web_request;

inline constexpr std::size_t kAdminTokenChars = 32;
// A presented token is read into this many bytes: an encoded value this long or longer is absent.
inline constexpr std::size_t kAdminTokenSize = kAdminTokenChars + 1;
inline constexpr std::size_t kAdminRandomDigits = 16;
// Realm of the password file's records (the shipped file is made with it).
inline constexpr const char* kAdminRealm = "cloud.varnholt.net";
inline constexpr const char* kAdminUser = "admin";
inline constexpr std::size_t kPasswordLineMaxChars = 255;
inline constexpr const char* kLoginPagePath = "/login.htm";
inline constexpr const char* kConsolePagePath = "/admin.htm";
inline constexpr const char* kNotAuthorized = "Not authorized";
// What a query answers in place of a stored secret; a save that brings it back keeps the secret.
inline constexpr const char* kSecretMask = "********";

// Failed logins a client may make in a row before each further attempt must wait; the wait
// doubles with every failure up to the cap.
inline constexpr int kLoginFreeFailures = 3;
inline constexpr std::chrono::milliseconds kLoginFirstWait{1000};
inline constexpr std::chrono::milliseconds kLoginMaxWait{30000};
inline constexpr std::size_t kLoginGuardMaxClients = 1024;
// Failed logins the whole gateway takes in a second, whatever the number of addresses they
// come from; beyond them only an address that has not failed in this period of marks or the one
// before is checked.
inline constexpr int kLoginFailuresPerSecond = 10;
inline constexpr std::chrono::minutes kLoginFailureMarkPeriod{10};

// ---- session token ----

// True when `presented` equals the token; an empty token matches nothing.
bool admin_token_matches(std::string_view presented);
// Replaces the token with the MD5 of `seed` and 16 new random digits and returns it; empty (and
// the token empty) when the digits cannot be made.
std::string admin_token_renew(std::string_view seed);

// ---- login guard: failed logins per client address and for the whole gateway ----

// True when a login from `address` may be checked now. A refusal for the spent budget is
// counted in a log line at most once a second.
bool login_guard_allows(const std::string& address);
void login_guard_failed(const std::string& address);
void login_guard_succeeded(const std::string& address);
// Tests only: forgets every failure and refills the budget; `now` is the guard's clock from
// then on (nullptr: the steady clock).
void login_guard_reset(std::chrono::steady_clock::time_point (*now)() = nullptr);

// ---- password file ----

// Where the password file and the first start's password are (tests give their own).
extern std::string g_admin_password_path;
extern std::string g_console_password_path;
// Letters of a password made at the first start (written in groups of four joined by "-").
inline constexpr std::size_t kConsolePasswordChars = 16;
// True when the password file holds a record in the realm whose digest is 32 hex digits, and
// no record of "admin" with the password all devices once shipped with.
bool admin_password_file_usable();
// A new random password, empty when the random source fails.
std::string make_console_password();
// True when the file holds a record of `user` in the realm whose digest is the HA1 of
// `password`.
bool admin_credentials_valid(const std::string& user, const std::string& password);
// The system password (passwd, on its standard input) and then, when passwd succeeded, the
// password file (one record of "admin"). 1 on success, 0 on failure.
int set_admin_password(std::string_view password);

// ---- answers ----

// The administration head and `text` as the body.
void send_admin_text(mg_connection* conn, std::string_view text);
void send_admin_number(mg_connection* conn, long long value);
// The head with the body's Content-Length.
void send_admin_length(mg_connection* conn, std::string_view body);
// Why a login was refused, for the login page to say: none (no credentials yet), a wrong name or
// password, or a client that must wait after too many failures.
enum class login_refusal { none, failed, wait };
void send_login_redirect(mg_connection* conn, login_refusal why = login_refusal::none);

// ---- pages and roads ----

// The login page and the console as the replies that send them (tests give their own texts).
void admin_pages_set(std::string_view login_page, std::string_view console_page);
// "/logout" (with the session, as every API path): a new token, then the login redirect (nothing
// when no token could be made).
void admin_logout(const web_request& req);
// "/set_password": "ok" or "error".
void admin_set_password(const web_request& req);

// ---- setters and actions (each answers the request) ----

// Files the setters write (tests give their own).
struct admin_files {
  std::string config = kConfigPath;
  std::string whitelist = kWhitelistPath;
  std::string devwhitelist = kDevWhitelistPath;
  std::string dnsmasq_conf = kDnsmasqConfPath;
  std::string firmware_image = "/tmp/firmware.img";
  std::string certificate = "/etc/ssl_cert.pem";
  std::string certificate_upload = "/etc/tmp_ssl_cert.pem";
};
extern admin_files g_admin_files;

void admin_set_wifi(const web_request& req);
void admin_set_wifi2(const web_request& req);
void admin_set_dns_ip(const web_request& req);
void admin_set_autostart(const web_request& req);
void admin_reboot(const web_request& req);
void admin_set_network(const web_request& req);
void admin_set_whitelist(const web_request& req);
void admin_set_dev_whitelist(const web_request& req);
void admin_start_hs(const web_request& req);
void admin_stop_hs(const web_request& req);
// "/uploadfrmw" and "/uploadssl" (POST, the session in the cookie and in the query's `sessauth`)
// and "/do_flash".
void admin_upload_firmware(const web_request& req);
void admin_upload_certificate(const web_request& req);
void admin_do_flash(const web_request& req);
// Ends the daemon after a new certificate, for the supervisor to start it again (tests watch).
extern std::function<void()> g_admin_restart;

// Answers a GET of the API chain (the session test first). False when the path is not one.
bool admin_api_answer(const web_request& req);
// The chain's paths in order.
std::vector<std::string> admin_api_paths();

// The road of every request for an administration host: 1 answered, 0 for the library to serve
// the file.
int admin_road(const web_request& req);
