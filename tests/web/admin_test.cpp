// The administration road behind the real web server on loopback: login, token, pages, the
// password change and every query of the API chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/list_texts.h"
#include "cluster/remote_config.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/runner.h"
#include "core/status.h"
#include "core/strutil.h"
#include "http_exchange.h"
#include "log_capture.h"
#include "uplink/cloud_api.h"
#include "uplink/wan_settings.h"
#include "fake_http_server.h"
#include "recording_runner.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace fs = std::filesystem;

namespace {

// Two loopback source addresses, so the server sees two clients. Failed logins are counted per
// address, which lets a test fail from one and still log in at once from the other.
constexpr const char* kAdminClient = "127.0.0.20";
constexpr const char* kOtherClient = "127.0.0.21";
// It ends in its own CR LF because the request builders paste further header lines directly behind
// it.
constexpr const char* kHost = "Host: 10.200.1.1\r\n";
constexpr const char* kPassword = "s3cret pass";
// Replies are compared as whole strings, so header order and line ends count. The for_login=yes
// cookie set here is the one a login POST has to bring back before its credentials are looked at.
const std::string kLoginRedirect =
    "HTTP/1.1 302 Found\r\nSet-Cookie: for_login=yes; HttpOnly; SameSite=Strict\r\n"
    "Location: /login.htm\r\n\r\n";
// Credentials that were checked and found wrong, and those of a client that must wait first.
const std::string kWrongLogin =
    "HTTP/1.1 302 Found\r\nSet-Cookie: for_login=yes; HttpOnly; SameSite=Strict\r\n"
    "Location: /login.htm?failed\r\n\r\n";
const std::string kWaitLogin =
    "HTTP/1.1 302 Found\r\nSet-Cookie: for_login=yes; HttpOnly; SameSite=Strict\r\n"
    "Location: /login.htm?wait\r\n\r\n";
// The space before each CR LF is part of the expected bytes. There is no Content-Length in this
// head; the plan list and the API values are answered with heads of their own that carry one.
const std::string kJsonHead = "HTTP/1.0 200 OK \r\nContent-Type: application/json \r\n\r\n";

// Builds a password file line without its line end: user, realm, then the MD5 of
// "user:realm:password". The user and the realm go into the digest, so a digest copied to another
// user or realm does not match.
std::string record(const std::string& user, const std::string& password) {
  return user + ":" + kAdminRealm + ":" + md5_hex(user + ":" + kAdminRealm + ":" + password);
}

// The body goes out as given, so callers must percent-encode it themselves. With empty cookies the
// Cookie header is left out altogether, which is the case of a browser that has not been
// redirected yet.
std::string form_post(const std::string& body, const std::string& cookies) {
  return "POST /login_admin HTTP/1.1\r\n" + std::string(kHost) +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n") +
         "\r\n" + body;
}

// The token of a success redirect, or empty when the reply is another.
std::string token_of(const std::string& reply) {
  // Built once and then only read, so the login threads of OneTokenAlive can share it.
  static const std::regex success(
      "HTTP/1\\.1 302 Found\r\nSet-Cookie: for_login=no; HttpOnly; SameSite=Strict\r\n"
      "Set-Cookie: sessauth=([0-9a-f]{32}); HttpOnly; SameSite=Strict\r\n"
      "Location: /admin\\.htm\r\n\r\n");
  // The match holds iterators into the reply, so the token is copied out with str() before
  // returning. regex_match needs the whole reply to fit: one extra header or a digit in upper case
  // gives an empty token.
  std::smatch m;
  return std::regex_match(reply, m, success) ? m[1].str() : std::string();
}

// One server and one folder serve the tests of a suite, while SetUp puts the password file, the
// login guard and the token back before each test. The suite functions are inherited, so
// googletest runs them again for each derived fixture, with a new port and a newly made folder.
class admin : public ::testing::Test {
 protected:
  static inline fs::path dir_;
  static inline int port_ = 0;

  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::path(::testing::TempDir()) / ("admin_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "logo-t1.png") << "PNG";
    // The password file lies inside the document root, so the request for /.spasswd in
    // BrowserWayInAndOut names a file that exists, and the redirect it expects is a real refusal
    // to serve it.
    g_admin_password_path = (dir_ / "www" / ".spasswd").string();
    g_console_password_path = (dir_ / "console_password").string();
    // The two pages differ in their line ends: the first has a lone LF and no end after its last
    // line, the second has a CR LF and a final LF. BrowserWayInAndOut compares the exact bytes
    // made from both, so a test that sets other pages must put these back.
    admin_pages_set("<html>login\nform</html>", "<html>console\r\npage</html>\n");
    port_ = free_port();
    // Eight worker threads let the eight simultaneous logins of OneTokenAlive be handled side by
    // side instead of one after the other.
    ASSERT_TRUE(web_server_start_options({{"listening_ports", strfmt("127.0.0.1:%d", port_)},
                                          {"num_threads", "8"},
                                          {"document_root", (dir_ / "www").string()}}));
  }
  static void TearDownTestSuite() {
    web_server_stop();
    fs::remove_all(dir_);
  }
  // Runs before each test. Opening the file without append cuts it first, so records added or
  // removed by the previous test are gone.
  void SetUp() override {
    // The guest line carries a well-formed digest under another realm. It stands before the admin
    // line, so a lookup has to pass over it and must not accept it.
    std::ofstream(g_admin_password_path) << "guest:other.realm:" << std::string(32, 'a') << "\n"
                                         << record("admin", kPassword) << "\n";
    // Without the reset, wrong logins of an earlier test from the same address would still count,
    // and a login here could be answered with the wait redirect.
    login_guard_reset();
    admin_token_init();
  }

  // Sends a GET and returns the complete reply, head included. The token counts as an API
  // credential only in the target's query; the cookies argument is what the page requests use.
  static std::string get_admin(const std::string& target, const std::string& cookies = "",
                               const char* source = kAdminClient) {
    return get(source, port_, target,
               std::string(kHost) + (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n"));
  }
  // User and password go into the form unencoded, so callers pass them in form encoding:
  // "s3cret+pass" for a password with a space, %27 for a quote. The for_login=yes cookie is sent
  // along, as the credentials would not be checked without it.
  static std::string login(const std::string& user, const std::string& password,
                           const char* source = kAdminClient) {
    return exchange(source, port_,
                    form_post("username=" + user + "&password=" + password + "&end=end",
                              "for_login=yes"));
  }
  // The token is the last thing appended, so a caller can add further parameters behind it, as in
  // token + "&api_key=...". No cookie is sent: the API queries work from the query parameter
  // alone.
  static std::string query(const std::string& path, const std::string& token) {
    return get_admin(path + "?sessauth=" + token);
  }
};

TEST_F(admin, BrowserWayInAndOut) {
  // Pages are sent from memory with every line ended by CR LF.
  EXPECT_EQ(get_admin("/login.htm"),
            "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\n\r\n<html>login\r\nform</html>\r\n");
  // No session yet, so the console's address answers with the redirect that also sets the
  // for_login cookie used two steps further on.
  EXPECT_EQ(get_admin("/admin.htm"), kLoginRedirect);
  // Credentials without the cookie the redirect sets are not checked.
  const std::string body = std::string("username=admin&password=s3cret+pass&end=end");
  EXPECT_EQ(exchange(kAdminClient, port_, form_post(body, "")), kLoginRedirect);
  // The same body as before, now with the cookie. The plus sign decodes to a space, which makes
  // the password equal to kPassword.
  const std::string token = token_of(exchange(kAdminClient, port_, form_post(body, "for_login=yes")));
  ASSERT_FALSE(token.empty());
  // The page is cut at each LF and each piece gets a CR LF. "console\r" keeps its own CR and so
  // ends in CR CR LF, and the empty piece after the final LF adds one more CR LF at the end.
  EXPECT_EQ(get_admin("/admin.htm", "for_login=no; sessauth=" + token),
            "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\n\r\n<html>console\r\r\npage</html>\r\n"
            "\r\n");
  // Any other path leads to the login page; the pages are never served under their file names.
  for (const char* path : {"/", "/admin.html", "/login.html", "/.spasswd"})
    EXPECT_EQ(get_admin(path, "for_login=no; sessauth=" + token), kLoginRedirect) << path;
  // Once the browser holds for_login=yes again, the console is not sent, but the API works.
  EXPECT_EQ(get_admin("/admin.htm", "for_login=yes; sessauth=" + token), kLoginRedirect);
  // The API looks only at the query token, so it goes on working while the for_login cookie keeps
  // the page itself back.
  EXPECT_EQ(query("/get_zelk_ver", token), kJsonHead + kVersion);
  // The second host name and the image paths need no session.
  EXPECT_EQ(get(kAdminClient, port_, "/admin.htm", "Host: 10.200.0.1:8089\r\n"), kLoginRedirect);
  // rfind with position 0 tests for a prefix. Only the status line is compared, since the
  // remaining headers of an image come from the web server's own file sending.
  EXPECT_EQ(get_admin("/logo-t1.png").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Logout takes the token as every API path does: another site's link, which can send the
  // cookie but cannot know the token, ends nothing.
  for (const std::string& target : {std::string("/logout"), "/logout?sessauth=" + token + "0"}) {
    // Both targets are sent with the valid token in the cookie. The first has no query token, the
    // second has the token plus one digit, 33 characters, so a comparison of the first 32 alone
    // would wrongly let it through.
    EXPECT_EQ(get_admin(target, "for_login=no; sessauth=" + token), kJsonHead + kNotAuthorized);
    EXPECT_EQ(query("/get_zelk_ver", token), kJsonHead + kVersion) << target;
  }
  // With the token it ends this session and answers the login redirect.
  EXPECT_EQ(query("/logout", token), kLoginRedirect);
  // After the logout the token is dead in both places it can be shown: in the API query here and
  // in the console's cookie on the next line.
  EXPECT_EQ(query("/get_zelk_ver", token), kJsonHead + kNotAuthorized);
  EXPECT_EQ(get_admin("/admin.htm", "sessauth=" + token), kLoginRedirect);
}

TEST_F(admin, TheConsolePageCarriesItsSessionsToken) {
  // The page's script cannot read the cookie: the page it is served in holds the token.
  admin_pages_set("login", "<head>\n<meta name=\"sessauth\" content=\"\">\n</head>");
  const std::string token = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(token.empty());
  // The token appears inside the content attribute that was empty in the stored page; the rest of
  // the page differs from the stored text only in its line ends.
  EXPECT_EQ(get_admin("/admin.htm", "for_login=no; sessauth=" + token),
            "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\n\r\n<head>\r\n<meta name=\"sessauth\" "
            "content=\"" + token + "\">\r\n</head>\r\n");
  // Only a browser that already holds the token gets it.
  EXPECT_EQ(get_admin("/admin.htm", "for_login=no; sessauth=" + std::string(32, '0')), kLoginRedirect);
  // Puts the fixture's pages back, because the server and its pages are shared by the whole suite
  // and BrowserWayInAndOut compares them byte for byte.
  admin_pages_set("<html>login\nform</html>", "<html>console\r\npage</html>\n");
}

TEST_F(admin, OnlyTheRightRecordLogsIn) {
  // Appends two records behind those SetUp wrote. The temporary stream is closed at the end of the
  // statement, so the file is complete before the next login reads it. The "short" record lacks
  // the first digit of a correct digest and has 31 digits.
  std::ofstream(g_admin_password_path, std::ios::app)
      << "upper:" << kAdminRealm << ":" << [] {
           std::string d = md5_hex(std::string("upper:") + kAdminRealm + ":pw");
           str_upper(d);
           return d;
         }() << "\n"
      << "short:" << kAdminRealm << ":" << md5_hex(std::string("short:") + kAdminRealm + ":pw").substr(1)
      << "\n";
  EXPECT_FALSE(token_of(login("upper", "pw")).empty()) << "an upper-case digest matches";
  // Missing credentials (a field empty or too long) are not a wrong password.
  struct refused {
    // The answer is a reference to one of the namespace-level reply strings, which outlive the
    // table.
    std::string user, password;
    const std::string& answer;
  };
  // The rows separate two outcomes. Credentials that could be checked but match no record, such as
  // guest with its foreign realm or the 31-digit digest, get the failed answer. An empty field, a
  // password of 100 characters or a user name of 5000 gets the plain redirect, as if nothing had
  // been sent.
  for (const refused& r : std::vector<refused>{{"admin", "wrong", kWrongLogin},
                                               {"admin", "", kLoginRedirect},
                                               {"", kPassword, kLoginRedirect},
                                               {"guest", "x", kWrongLogin},
                                               {"short", "pw", kWrongLogin},
                                               {"nobody", "pw", kWrongLogin},
                                               {"admin", std::string(100, 'p'), kLoginRedirect},
                                               {std::string(5000, 'u'), "pw", kLoginRedirect}}) {
    // The wrong logins in the table come from one address. Without a reset per row their count
    // could add up and turn an expected failed answer into the wait answer.
    login_guard_reset();
    EXPECT_EQ(login(r.user, r.password), r.answer) << r.user.substr(0, 10) << "/" << r.password;
  }
  // A GET is never a login, and a body that is not there gives no credentials.
  EXPECT_EQ(get_admin("/login_admin?username=admin&password=s3cret+pass", "for_login=yes"),
            kLoginRedirect);
  // The head announces 500 bytes but only the 14 of "username=admin" follow. The last argument of
  // exchange is set wherever a test sends less than it declares.
  EXPECT_EQ(exchange(kAdminClient, port_,
                     "POST /login_admin HTTP/1.1\r\n" + std::string(kHost) +
                         "Cookie: for_login=yes\r\nContent-Length: 500\r\n\r\nusername=admin",
                     true),
            kLoginRedirect);
  // Without a password file the right password is answered like a wrong one, so a missing file
  // does not open the console.
  fs::remove(g_admin_password_path);
  EXPECT_EQ(login("admin", "s3cret+pass"), kWrongLogin);
}

TEST_F(admin, OneTokenAlive) {
  const std::string first = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(first.empty());
  // Asked while a session exists: an empty string must not match even then, or a request with an
  // empty sessauth parameter would pass.
  EXPECT_FALSE(admin_token_matches(""));
  // The second login comes from another address and still ends the first session, so the limit of
  // one token holds for the gateway as a whole and not per client.
  const std::string second = token_of(login("admin", "s3cret+pass", kOtherClient));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(query("/get_zelk_ver", first), kJsonHead + kNotAuthorized);
  EXPECT_EQ(query("/get_zelk_ver", second), kJsonHead + kVersion);
  // A failed login leaves the session as it was.
  EXPECT_EQ(login("admin", "wrong"), kWrongLogin);
  EXPECT_EQ(query("/get_zelk_ver", second), kJsonHead + kVersion);

  // Logins at once: each gets a token, and only one of them works afterwards.
  std::vector<std::string> tokens(8);
  // The vector of tokens has its full size before the threads start, so the captured references
  // stay valid. Each thread writes its own element, and the results are read only after all
  // threads are joined.
  std::vector<std::thread> threads;
  for (auto& t : tokens) threads.emplace_back([&t] { t = token_of(login("admin", "s3cret+pass")); });
  for (auto& t : threads) t.join();
  // Which login comes last depends on scheduling, so the test counts the working tokens instead of
  // naming one. Two would mean that storing a new token and dropping the old one can interleave.
  int alive = 0;
  for (const std::string& t : tokens) {
    EXPECT_FALSE(t.empty());
    if (query("/get_zelk_ver", t) == kJsonHead + kVersion) ++alive;
  }
  EXPECT_EQ(alive, 1);
}

TEST_F(admin, EveryApiPathRefusesAWrongToken) {
  const std::string token = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(token.empty());
  const std::string refusal = kJsonHead + kNotAuthorized;
  // The paths come from the server's own list, so a path added to that list is tested here without
  // a change to this loop.
  for (const std::string& path : admin_api_paths()) {
    // The presented values are near misses: no parameter, an empty one, 32 zeros, the token with
    // one digit too many (33), with one too few (31), and with a foreign character in front. Each
    // must give the same refusal, so the reply does not tell how close a value was.
    for (const std::string& presented :
         {std::string(), std::string("sessauth="), "sessauth=" + std::string(32, '0'),
          "sessauth=" + token + "0", "sessauth=" + token.substr(1), "SESSAUTH=x" + token})
      EXPECT_EQ(get_admin(path + "?" + presented), refusal) << path << "?" << presented;
    // The token in a cookie is not the query parameter.
    EXPECT_EQ(get_admin(path, "sessauth=" + token), refusal) << path;
  }
  // A path outside the chain is not the API: the login redirect.
  EXPECT_EQ(query("/get_nothing", token), kLoginRedirect);
}

TEST_F(admin, FailedLoginsAreSlowedPerClient) {
  // The free failures are all answered as checked and wrong. The right login after them must still
  // succeed, and it also clears the count, so the next loop starts from zero.
  for (int i = 0; i < kLoginFreeFailures; ++i) EXPECT_EQ(login("admin", "guess"), kWrongLogin);
  EXPECT_FALSE(token_of(login("admin", "s3cret+pass")).empty()) << "a few typing errors are free";
  // The bound is inclusive, one failure more than the free number. That last one is still checked
  // and answered as wrong; it is what starts the wait the next request runs into.
  for (int i = 0; i <= kLoginFreeFailures; ++i) EXPECT_EQ(login("admin", "guess"), kWrongLogin);
  // Now the right password waits too (and is told so), while another client logs in at once.
  EXPECT_EQ(login("admin", "s3cret+pass"), kWaitLogin);
  EXPECT_FALSE(token_of(login("admin", "s3cret+pass", kOtherClient)).empty());
  std::string token;
  // Tries the right password every 100 ms for at most four times the first wait. The tries made
  // too early are refused unchecked, and the loop can succeed only if they do not keep pushing the
  // end of the wait forward.
  const auto deadline = std::chrono::steady_clock::now() + 4 * kLoginFirstWait;
  while (token.empty() && std::chrono::steady_clock::now() < deadline) {
    token = token_of(login("admin", "s3cret+pass"));
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(token.empty()) << "the wait ends";
}

// The guard with a clock of the test's: failures from any number of addresses are checked at
// the gateway's rate, while an address that has not failed is always checked.
TEST(login_guard, NoNumberOfAddressesEscapesTheGatewaysBudget) {
  // Static so that the clock lambda can read it without a capture. Time stands still until the
  // test moves it, which makes the counts below exact.
  static std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  login_guard_reset([] { return now; });
  log_capture logs;
  // Counts the summary lines of the guard in the captured log. The text searched for is part of
  // the contract here: another wording would count as zero.
  const auto refusal_lines = [&logs] {
    int n = 0;
    for (const auto& [priority, text] : logs.lines())
      if (text.find("Administration logins refused: ") != std::string::npos) ++n;
    return n;
  };
  // A guess from `address`: checked, and failed, or refused unchecked.
  const auto guess = [](const std::string& address) {
    // A refused guess returns before login_guard_failed, so it adds no failure. This is the order
    // the guard expects: ask first, check the password, then report the result.
    if (!login_guard_allows(address)) return false;
    login_guard_failed(address);
    return true;
  };
  // Addresses of a /18 LAN, as a guest rotating through them would use.
  const auto lan = [](int i) { return strfmt("10.200.%d.%d", i / 256, i % 256); };

  // Each of these guesses comes from an address of its own, for example number 1099 would have 4
  // as third part and 75 as last. So the budget is spent without any address having failed twice.
  for (int i = 0; i < kLoginFailuresPerSecond; ++i) EXPECT_TRUE(guess(lan(i))) << i;
  // The budget is spent: an address that failed waits, whatever its own count.
  EXPECT_FALSE(login_guard_allows(lan(0)));
  EXPECT_EQ(refusal_lines(), 1);
  // Every other address gets its one guess, then waits like the others.
  int checked = 0;
  // In the first pass each address is new and gets its one guess although the budget is spent. In
  // the second and third pass all of them carry a failure and are refused, so checked rises only
  // in the first pass.
  for (int pass = 0; pass < 3; ++pass)
    for (int i = kLoginFailuresPerSecond; i < 1100; ++i) checked += guess(lan(i));
  EXPECT_EQ(checked, 1100 - kLoginFailuresPerSecond);
  EXPECT_EQ(refusal_lines(), 1) << "one line a second";
  // The owner, from an address that did not fail, is checked and logs in.
  EXPECT_TRUE(login_guard_allows("10.200.63.200"));
  login_guard_succeeded("10.200.63.200");

  // A second later the whole gateway has the budget of a second again, no more.
  now += std::chrono::seconds(1);
  // All 1100 addresses carry a failure now, so none has a free guess left. As the clock stands
  // still during the three passes, the sum is exactly one second's budget, whichever addresses get
  // it.
  checked = 0;
  for (int pass = 0; pass < 3; ++pass)
    for (int i = 0; i < 1100; ++i) checked += guess(lan(i));
  EXPECT_EQ(checked, kLoginFailuresPerSecond);
  EXPECT_EQ(refusal_lines(), 2);
  // The summary counts what was refused since the line before it: two refused passes over the 1100
  // addresses less the budget. With a budget of 100, for example, that would be 2 * 1000 = 2000.
  // The single refusal behind the first line is not in the sum.
  EXPECT_NE(logs.lines().back().second.find(
                strfmt("refused: %d since the last count", 2 * (1100 - kLoginFailuresPerSecond))),
            std::string::npos)
      << logs.lines().back().second;

  // Marks older than two periods are gone: each address has its one guess again.
  now += 2 * kLoginFailureMarkPeriod;
  // Spends the new budget from addresses not used before, twice as many as it covers. An old
  // address that is allowed afterwards therefore owes it to its expired mark and not to budget
  // that is left over.
  for (int i = 0; i < 2 * kLoginFailuresPerSecond; ++i) guess(lan(2000 + i));
  EXPECT_TRUE(login_guard_allows(lan(500)));
  login_guard_reset();
}

// The same through the server, from 1100 addresses as a guest on the LAN would rotate them.
TEST_F(admin, RotatingAddressesGetTheGatewaysBudgetOnly) {
  // Here the real clock runs, so the counts can only be bounded, not given exactly as in the
  // guard's own test.
  log_capture logs;
  std::vector<std::string> addresses;
  // Linux treats the whole loopback network as local, so a client can bind each of these without
  // setting it up. The 1100 addresses reach 4 in the third part; the owner's address further down,
  // with 200 there, lies outside the range and has no failures.
  for (int i = 0; i < 1100; ++i) addresses.push_back(strfmt("127.1.%d.%d", i / 256, i % 256));
  for (const std::string& address : addresses) {
    const std::string reply = login("admin", "guess", address.c_str());
    ASSERT_TRUE(reply == kWrongLogin || reply == kWaitLogin) << reply;
  }
  // Every address has failed now: the second round is checked at the gateway's rate only.
  int checked = 0;
  // The time is taken around the second round only, since the bound below depends on how long
  // these requests took on this machine.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& address : addresses) checked += login("admin", "guess", address.c_str()) == kWrongLogin;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("second round from 1100 addresses: %d guesses checked in %.2f s\n", checked, seconds);
  // The one covers the budget available when the round starts, the seconds what is added while it
  // runs. A round of 2 s may have up to three seconds' budget checked.
  EXPECT_LE(checked, kLoginFailuresPerSecond * (1 + seconds)) << seconds << " s";
  // The owner, from an address without failures, logs in at once.
  EXPECT_FALSE(token_of(login("admin", "s3cret+pass", "127.1.200.1")).empty());
  int lines = 0;
  for (const auto& [priority, text] : logs.lines())
    lines += text.find("Administration logins refused: ") != std::string::npos;
  EXPECT_GE(lines, 1);
  // At one line a second the number follows the running time, with two lines to spare for seconds
  // that are only partly covered. Over 1000 refusals with a line each would break this at once.
  EXPECT_LE(lines, 2 + seconds) << "one line a second for the refused";
}

TEST_F(admin, PasswordChange) {
  // Takes the commands in place of the system and keeps them with their input, so the test can
  // look at what passwd would have been given.
  recording_runner runner;
  const std::string token = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(token.empty());
  const std::string before = read_file(g_admin_password_path).value_or("");
  // Empty, too long, and with a line feed or carriage return inside. A line break matters twice:
  // passwd reads one password per line, and the password file holds one record per line.
  for (const std::string& refused : {std::string(), std::string(100, 'p'), std::string("a%0Ab"),
                                     std::string("a%0Db")}) {
    EXPECT_EQ(get_admin("/set_password?sessauth=" + token + "&password=" + refused),
              kJsonHead + "error")
        << refused;
  }
  // Both halves must stay untouched by a refused value: no command was issued, and the file is the
  // same byte for byte.
  EXPECT_TRUE(runner.records().empty());
  EXPECT_EQ(read_file(g_admin_password_path), before);
  // The first start's password stays the operator's until a change succeeds.
  std::ofstream(g_console_password_path) << "first-start\n";
  EXPECT_TRUE(fs::exists(g_console_password_path));

  // Quotes, a dollar sign and a backslash reach passwd as typed, on its standard input.
  const std::string typed = "it's \"$HOME\"\\`x`";
  // The query decodes to the text in typed: %27 is the quote, the plus a space, %22 a double
  // quote, %24 the dollar sign, %5C the backslash and %60 the backtick. None of them may be taken
  // for shell syntax on the way.
  EXPECT_EQ(get_admin("/set_password?sessauth=" + token +
                      "&password=it%27s+%22%24HOME%22%5C%60x%60&end=end"),
            kJsonHead + "ok");
  ASSERT_EQ(runner.records().size(), 1u);
  EXPECT_EQ(runner.records()[0].command, "passwd root > /dev/null 2>&1");
  // The password is sent twice, a line each, because passwd asks for it and then for its
  // repetition.
  EXPECT_EQ(runner.records()[0].input, typed + "\n" + typed + "\n");
  EXPECT_EQ(read_file(g_admin_password_path), record("admin", typed) + "\n");
  EXPECT_FALSE(fs::exists(g_console_password_path)) << "it no longer holds the password";
  struct stat st {};
  ASSERT_EQ(stat(g_admin_password_path.c_str(), &st), 0);
  // The record is enough to test guesses against, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The session goes on; the new password logs in, the old one no longer.
  EXPECT_EQ(query("/get_zelk_ver", token), kJsonHead + kVersion);
  EXPECT_EQ(login("admin", "s3cret+pass"), kWrongLogin);
  EXPECT_FALSE(token_of(login("admin", "it%27s+%22%24HOME%22%5C%60x%60")).empty());

  // A passwd that cannot start or that fails leaves the console password as it was.
  const std::string kept = read_file(g_admin_password_path).value_or("");
  // Takes a token directly from the token store instead of logging in, which makes it the one live
  // session for the loop below.
  const std::string session = admin_token_renew("x");
  // Covers a command that did not start and two failing exit codes. The record may change only
  // after passwd has succeeded; otherwise the console and the system account would end up with
  // different passwords.
  for (const int failed : {kCommandNotStarted, 1, 10}) {
    runner.status("passwd", failed);
    EXPECT_EQ(query("/set_password", session + "&password=other"), kJsonHead + "error") << failed;
    EXPECT_EQ(read_file(g_admin_password_path), kept) << failed;
  }
}

// Gives the permission bits, or 0 when the file cannot be examined, so a missing file fails a
// comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(admin, FirstStartMakesTheDevicesOwnPassword) {
  // Four groups of four characters joined by hyphens, 19 characters and a line end. The class
  // leaves out the letter l and the digits 0 and 1, which makes 25 letters and 8 digits.
  const std::regex made("[a-km-z2-9]{4}(-[a-km-z2-9]{4}){3}\n");
  std::set<std::string> passwords;
  const std::string realm = kAdminRealm;
  // Files that hold no password: each start over one of them makes a new one.
  const std::vector<std::string> no_password = {
      "(none)", "", "\n\n", "admin:other.realm:" + std::string(32, 'a') + "\n",
      "admin:" + realm + ":abc\n", "admin:" + realm + ":" + std::string(32, 'z') + "\n",
      "admin:" + realm + ":\n", ":" + realm + ":" + std::string(32, 'a') + "\n", "garbage",
      // The record every device once shipped with, as a firmware update keeps it.
      record("admin", "admin") + "\n"};
  for (const std::string& held : no_password) {
    // Removes the operator's copy of the previous round, so the password read below can only come
    // from this start. "(none)" is a marker for having no password file at all, as opposed to an
    // empty one.
    fs::remove(g_console_password_path);
    if (held == "(none)")
      fs::remove(g_admin_password_path);
    else
      std::ofstream(g_admin_password_path) << held;
    admin_password_first_start();
    const std::string shown = read_file(g_console_password_path).value_or("");
    ASSERT_TRUE(std::regex_match(shown, made)) << held << ": " << shown;
    // The copy ends with a line feed that is not part of the password and must go before the
    // digest is computed or the login is tried.
    const std::string password = shown.substr(0, shown.size() - 1);
    passwords.insert(password);
    EXPECT_EQ(read_file(g_admin_password_path), record("admin", password) + "\n") << held;
    EXPECT_EQ(mode_of(g_admin_password_path), 0600u);
    EXPECT_EQ(mode_of(g_console_password_path), 0600u);
    // Each round ends with a wrong login on purpose; the reset keeps those failures from adding up
    // and delaying a later round.
    login_guard_reset();
    EXPECT_FALSE(token_of(login("admin", password)).empty()) << held;
    EXPECT_EQ(login("admin", "admin"), kWrongLogin);
  }
  // The set drops duplicates, so the sizes agree only if all the rounds made different passwords.
  EXPECT_EQ(passwords.size(), no_password.size()) << "every start makes a password of its own";

  // A later start keeps what is there, also a record of another user.
  const std::string made_file = read_file(g_admin_password_path).value_or("");
  const std::string shown = read_file(g_console_password_path).value_or("");
  admin_password_first_start();
  EXPECT_EQ(read_file(g_admin_password_path), made_file);
  EXPECT_EQ(read_file(g_console_password_path), shown);
  // A record of guest under the right realm counts as a password that was set. The start must
  // neither replace it nor write a copy for the operator.
  std::ofstream(g_admin_password_path) << record("guest", "pw") << "\n";
  fs::remove(g_console_password_path);
  admin_password_first_start();
  EXPECT_EQ(read_file(g_admin_password_path), record("guest", "pw") + "\n");
  EXPECT_FALSE(fs::exists(g_console_password_path));

  // Where the operator's copy cannot be written, no record is made that nobody could use.
  fs::remove(g_admin_password_path);
  // The path is a global that later tests use, so it is saved here and put back at the end. The
  // folder in the new path does not exist, which makes writing the copy fail.
  const std::string kept_path = g_console_password_path;
  g_console_password_path = (dir_ / "no such folder" / "console_password").string();
  admin_password_first_start();
  EXPECT_FALSE(fs::exists(g_admin_password_path));
  g_console_password_path = kept_path;
}

// No file of the source tree holds the record, or the digest, of a password anyone could know.
TEST(shipped_tree, NoFileCarriesAWorkingConsolePassword) {
  // The digests are computed here from the guesses, so the source of this test does not itself
  // contain the text it searches for.
  std::vector<std::string> digests;
  for (const char* guess : {"admin", "password", "1234", "12345678", "varnholt", "zelkora"})
    digests.push_back(md5_hex(std::string("admin:") + kAdminRealm + ":" + guess));
  const std::regex shipped_record(std::string("[^:\n]+:") + kAdminRealm + ":[0-9a-fA-F]{32}");
  const fs::path root = SOURCE_DIR;
  // Written with an explicit iterator because skipping a folder needs a call on the iterator
  // itself, which a range-based loop does not give access to.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.rfind("build", 0) == 0 || name == ".git" ||
                               name == "node_modules")) {
      // This cancels only the descent of the next increment, so the loop has to go straight on to
      // it. Build output, repository data and installed modules are skipped together with all
      // below them.
      it.disable_recursion_pending();
      continue;
    }
    // Each file is read into memory whole; the limit of 8 MiB keeps large binaries out of that.
    if (!it->is_regular_file() || it->file_size() > 8 * 1024 * 1024) continue;
    const std::string text = read_file(it->path().string()).value_or("");
    for (const std::string& digest : digests)
      EXPECT_EQ(text.find(digest), std::string::npos) << it->path();
    // The first part of the path relative to the root. The known digests are searched for in each
    // file read, but a record of any user with any digest is refused only below www and firmware.
    const std::string top = fs::relative(it->path(), root).begin()->string();
    if (top == "www" || top == "firmware") {
      EXPECT_FALSE(std::regex_search(text, shipped_record)) << it->path();
    }
  }
  // A walk over an empty or wrong folder would find nothing and pass, so a file known to be in the
  // tree has to exist.
  EXPECT_TRUE(fs::exists(root / "www" / "login.html")) << "the walk saw the tree";
}

TEST_F(admin, QueriesAnswerTheGatewaysValues) {
  recording_runner runner;
  // The answers must be in place before read_wan_settings, which fetches the values through the
  // runner. The empty netmask is the interesting one: /get_network shows it as "!empty!!" in its
  // position.
  runner.answer("network.wan.proto", "static\n");
  runner.answer("network.wan.ipaddr", "198.51.100.7\n");
  runner.answer("network.wan.netmask", "");
  runner.answer("network.wan.gateway", "198.51.100.1\n");
  read_wan_settings();
  const std::string whitelist_path = (dir_ / "whitelist.txt").string();
  // Grows line by line to at least 1500 characters. The length so far goes into each name, site0,
  // then site14 and so on, so the lines differ and a list that is cut or repeated would not
  // compare equal.
  const std::string long_list = [] {
    std::string text;
    while (text.size() < 1500) text += "site" + std::to_string(text.size()) + ".example\n";
    return text;
  }();
  std::ofstream(whitelist_path) << long_list;
  load_whitelist_text(whitelist_path);
  std::ofstream(dir_ / "devwhitelist.txt") << "AA:BB:CC:DD:EE:FF\n10.200.0.50\n";
  load_devwhitelist_text((dir_ / "devwhitelist.txt").string());

  g_board_model = "Sandbox Router";
  g_gateway_mac_id = "02-00-00-AA-BB-CC";
  g_portal_host = "hotspot.varnholt.net";
  g_one_eth = 0;
  g_port_mode = 1;
  g_rad_timeout = 8;
  g_idle_timeout = 900;
  g_hotspot_running = 1;
  // Closed here so that the check after the table can tell that a query opened it.
  g_refresh_window = 0;
  status_update([](status_cache& s) {
    s.public_ip = "198.51.100.1";
    s.uptime = "01h 02m 03s\n";
    s.users_count = 3;
    s.wifi_ssid = "Varnholt";
    s.guest_ssid = "Guest";
    s.wifi_disabled = "0";
    s.guest_disabled = "1";
    s.guest_key = "guest key 123";
    s.lan_dns = "6,8.8.8.8,8.8.4.4";
    s.cfg_autostart = 1;
  });
  hs_config config = config_defaults();
  // Holds a space and a slash, which /get_redir_url has to send as %20 and %2f.
  config.hotspot_srv_addr = "a /c";
  config.rad_secret = "radius secret";
  config.rad_server = "192.0.2.10";
  config.rad_server2 = "192.0.2.11";
  // This value and the next two contain quotes and a backslash. The plan fields show the escaping
  // in the JSON object, while the key must not appear in any form, only as the mask.
  config.api_key = "KEY\"1";
  config.api_net_plan = "plan\\x";
  config.api_net_plan_name = "Gold \"VIP\"";
  config.api_url = "";
  config.api_show_connect = 1;
  config.controller_addr = "controller.varnholt.net";
  config.controller_port = "4446";
  config.enabled_https_redir = 1;
  config.master_slave = 0;
  config.auto_update = 0;
  config.dns_web_filter_ip = "198.51.100.53";
  static hs_config record;  // a record stays readable for the rest of the run
  // The global holds a pointer that the server's threads read. The copy is filled completely
  // before the pointer is stored, so no request can see a half-filled record.
  record = config;
  g_config.store(&record);

  const std::string token = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(token.empty());
  struct expected {
    const char* path;
    std::string body;
  };
  for (const expected& e : std::vector<expected>{
           {"/get_router_model", "Sandbox Router"},
           {"/get_zelk_ver", "1.0.22"},
           {"/get_mac_addr", "02-00-00-AA-BB-CC"},
           {"/get_my_ip", "198.51.100.1"},
           {"/get_uptime", "01h 02m 03s\n"},
           {"/get_users_stat", "3"},
           {"/get_one_eth", "Unavailable"},
           {"/get_wifi_ssid", "Varnholt"},
           {"/get_wifi_ssid2", "Guest"},
           {"/get_wifi_disabled", "0"},
           {"/get_wifi_disabled2", "1"},
           {"/get_rad_timeout", "8"},
           {"/get_inactive", "900"},
           {"/get_enabled_https_redir", "1"},
           {"/get_auto_update", "0"},
           {"/get_controller_addr", "controller.varnholt.net"},
           {"/get_controller_port", "4446"},
           {"/get_master_slave", "0"},
           {"/get_ap_domain", "hotspot.varnholt.net"},
           {"/get_dns_web_filter_ip", "198.51.100.53"},
           {"/get_dns_ip", "6,8.8.8.8,8.8.4.4"},
           {"/get_autostart", "1"},
           {"/get_redir_url", "a%20%2fc"},
           {"/get_radius_ip", "192.0.2.10"},
           {"/get_radius2_ip", "192.0.2.11"},
           {"/get_started", "1"},
           {"/get_network", "static, 198.51.100.7, !empty!!, 198.51.100.1, , "},
           {"/get_devwhitelist", "AA:BB:CC:DD:EE:FF\n10.200.0.50\n"},
           {"/get_whitelist", long_list},
           // Secrets are shown masked; the console sends the mask back to keep them.
           {"/get_secret", kSecretMask},
           {"/get_api_key", kSecretMask},
           {"/get_wifi_pass2", kSecretMask},
       })
    EXPECT_EQ(query(e.path, token), kJsonHead + e.body) << e.path;
  // The table contains one uptime query, which is what sets the flag that was cleared further up.
  EXPECT_EQ(g_refresh_window.load(), 1) << "the uptime query opens the refresh window";
  // Whether a RADIUS server counts as reachable is not fixed by this test, so either word is
  // accepted, but nothing else.
  const std::string radius = body_of(query("/get_radius_stat", token));
  EXPECT_TRUE(radius == "Online" || radius == "Offline") << radius;

  g_one_eth = 1;
  EXPECT_EQ(query("/get_one_eth", token), kJsonHead + "1");
  // The marker for an empty key is sent as it is and not masked, so the console can tell an open
  // guest network from one with a hidden key.
  status_update([](status_cache& s) { s.guest_key = kStatusEmptyKey; });
  EXPECT_EQ(query("/get_wifi_pass2", token), kJsonHead + kStatusEmptyKey);

  // The cloud's plan list with its length; a cloud that cannot be reached gives the failure answer.
  const std::string failure = kCloudFailureAnswer;
  // The second key contains an encoded line break followed by header text. It must end in the same
  // failure answer, with the declared length fitting the body exactly.
  for (const char* plans_query : {"&api_key=K&api_url=http://127.0.0.1:1",
                                  "&api_key=K%0D%0AX:%20y&api_url=http://127.0.0.1:1"})
    EXPECT_EQ(query("/get_api_net_plans", token + plans_query),
              "HTTP/1.0 200 OK \r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(failure.size()) + "\r\n\r\n" + failure)
        << plans_query;

  // The API values: a JSON object, its strings escaped, with its length.
  const std::string object =
      "{\"api_key\":\"********\",\"api_net_plan\":\"plan\\\\x\",\"api_net_plan_name\":"
      "\"Gold \\\"VIP\\\"\",\"api_url\":\"\",\"api_show_connect\":\"1\"}";
  // This head differs from kJsonHead: no space before the line ends, and a Content-Length. The
  // numeric setting is sent as a string, "1" in quotes.
  EXPECT_EQ(query("/get_api_vals", token),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(object.size()) + "\r\n\r\n" + object);
}

// The setters behind the real server; the files are the test's own, the commands recorded.
class admin_settings : public admin {
 protected:
  // The base part comes first, because the login at the end needs its password file and a guard
  // without old failures.
  void SetUp() override {
    admin::SetUp();
    // Points the setters at files of the test before a request can reach one of them; otherwise
    // they would write to the paths the program starts with.
    g_admin_files = {(dir_ / "varnholtconfig.ini").string(), (dir_ / "whitelist.txt").string(),
                     (dir_ / "devwhitelist.txt").string(), (dir_ / "dnsmasq.conf").string()};
    // A starting file in the form "name = value ;". Some of its entries, such as gw_id and
    // api_url, are not sent by the save test and have to survive it.
    std::ofstream(g_admin_files.config)
        << "[configuration]\n\nhotspot_srv_addr = http://login.varnholt.net/login?site=" +
               std::string(80, 'x') + " ;\ngw_id = site_7 ;\nrad_secret = old secret ;\n"
               "rad_server = 192.0.2.10 ;\napi_key = KEY-123 ;\napi_url = https://api.example/v2 ;\n"
               "max_inactive_time = 900 ;\nautostart = 1 ;\n";
    std::ofstream(g_admin_files.whitelist) << "old.example\n";
    std::ofstream(g_admin_files.dnsmasq_conf) << "strict-order\nserver=198.51.100.53\n";
    // No pause around a Wi-Fi reload, so the setter tests do not have to wait for radios that are
    // not there.
    g_wifi_reload_wait_s = 0;
    settings_refreshes_ = 0;
    // Counts the refreshes instead of doing them. The lambda has no capture, which is why the
    // counter is a static member.
    g_admin_refresh.after_settings = [] { ++settings_refreshes_; };
    token_ = token_of(login("admin", "s3cret+pass"));
    ASSERT_FALSE(token_.empty());
  }
  // Puts the live token in front and the form's closing end=end behind. The query must already be
  // percent-encoded, since encoded line breaks are just what many callers want to send.
  std::string set(const std::string& path, const std::string& query) {
    return query_(path, token_ + "&" + query + "&end=end");
  }
  static std::string query_(const std::string& path, const std::string& rest) {
    return get_admin(path + "?sessauth=" + rest);
  }
  std::string token_;
  // Atomic because the hook can run on a server thread while the test reads the number on its own.
  static inline std::atomic<int> settings_refreshes_{0};
};

TEST_F(admin_settings, EverySetterRefusesValuesThatCouldInjectOrDoNotFit) {
  struct refused {
    const char* path;
    std::string query;
    const char* answer;
  };
  const std::string ok_wifi = "ssid=Cafe&disabled=0&count=1&chnl0=-1&chnl1=-1&chnl2=-1";
  // Each row has one field that is wrong, and the answer must name that field. Among them are an
  // SSID of 33 characters, one over the 32 that Wi-Fi allows, a port above 65535, and encoded line
  // breaks that would start a new line in a config file. A whitelist of 2048 characters gets its
  // own message naming the limit of 2047.
  const std::vector<refused> table = {
      {"/set_wifi", "ssid=a%0Ab&disabled=0&count=1&chnl0=-1", "Invalid ssid"},
      {"/set_wifi", "ssid=&disabled=0&count=1&chnl0=-1", "Invalid ssid"},
      {"/set_wifi", "ssid=" + std::string(33, 's') + "&disabled=0&count=1&chnl0=-1", "Invalid ssid"},
      {"/set_wifi", "ssid=a&disabled=0%0A&count=1&chnl0=-1", "Invalid disabled"},
      {"/set_wifi", "ssid=a&count=1&chnl0=-1", "Invalid disabled"},
      {"/set_wifi", "ssid=a&disabled=0&count=4&chnl0=-1", "Invalid count"},
      {"/set_wifi", "ssid=a&disabled=0&count=1&chnl0=1;reboot", "Invalid chnl0"},
      {"/set_wifi2", "ssid=G&pass=short&is_hs=0&disabled=0&count=1", "Invalid pass"},
      {"/set_wifi2", "ssid=G&pass=longenough%0Ax&is_hs=0&disabled=0&count=1", "Invalid pass"},
      {"/set_wifi2", "ssid=G&pass=longenough&is_hs=2&disabled=0&count=1", "Invalid is_hs"},
      {"/set_dns_ip", "dns=8.8.8.8%0Aaddress=/x/1.2.3.4", "Invalid dns"},
      {"/set_dns_ip", "dns=8.8.8.8;reboot", "Invalid dns"},
      {"/set_dns_ip", "dns=", "Invalid dns"},
      {"/set_dns_ip", "dns=8.8.8.8,", "Invalid dns"},
      {"/set_autostart", "val=1&radius_ip=192.0.2.10%0Ais_service%20=%200", "Invalid radius_ip"},
      {"/set_autostart", "rad_secret=a%0Ab", "Invalid rad_secret"},
      {"/set_autostart", "rad_secret=Unavailable", "Invalid rad_secret"},
      {"/set_autostart", "rad_secret=" + std::string(100, 'x'), "Invalid rad_secret"},
      {"/set_autostart", "redir_url=javascript:alert(1)", "Invalid redir_url"},
      {"/set_autostart", "val=yes", "Invalid val"},
      {"/set_autostart", "inactive=abc", "Invalid inactive"},
      {"/set_autostart", "controller_port=70000", "Invalid controller_port"},
      {"/set_autostart", "ap_domain=x/10.0.0.1%20%24(reboot)", "Invalid ap_domain"},
      {"/set_autostart", "api_url=Unavailable", "Invalid api_url"},
      {"/set_whitelist", "white_list=a.example%0Db.example", "Invalid white_list"},
      {"/set_whitelist", "white_list=" + std::string(4092, 'a'), "Invalid white_list"},
      {"/set_whitelist", "white_list=" + std::string(2048, 'a'),
       "List too long: at most 2047 characters"},
      {"/set_dev_whitelist", "dev_white_list=10.200.0.5%09x", "Invalid dev_white_list"},
      {"/set_network", "protocol=static&ipaddr=1.2.3.4%0A&netmask=255.255.255.0", "Invalid ipaddr"},
      {"/set_network", "protocol=static&ipaddr=1.2.3.4&netmask=255.255.255.0&gateway=x;reboot",
       "Invalid gateway"},
      {"/set_network", "protocol=3g&apn=a&modemproto=ppp;x&device=ttyUSB0", "Invalid modemproto"},
      {"/set_network", "protocol=3g&apn=a&modemproto=qmi&device=../sda", "Invalid device"},
      {"/set_network", "protocol=3g&apn=a&modemproto=qmi&device=cdc-wdm0&pin=12a", "Invalid pin"},
      {"/set_network", "protocol=pppoe&user=u%0Dx&password=p", "Invalid user"},
  };
  const std::string config_before = read_file(g_admin_files.config).value_or("");
  for (const refused& r : table) {
    // A new runner per row, so the commands it recorded belong to this request alone.
    recording_runner runner;
    EXPECT_EQ(set(r.path, r.query), kJsonHead + r.answer) << r.path << "?" << r.query.substr(0, 60);
    // Reading a setting with "uci -q get" is allowed before a refusal. Any other command would
    // mean that part of a rejected request was carried out.
    for (const std::string& command : runner.commands())
      EXPECT_EQ(command.rfind("uci -q get", 0), 0u) << r.path << ": " << command;
  }
  EXPECT_EQ(read_file(g_admin_files.config), config_before);
  EXPECT_EQ(read_file(g_admin_files.whitelist), "old.example\n");
  EXPECT_EQ(read_file(g_admin_files.dnsmasq_conf), "strict-order\nserver=198.51.100.53\n");
}

TEST_F(admin_settings, SavingSettingsKeepsWhatItDoesNotChange) {
  recording_runner runner;
  // The stored name entry already has the portal host that the request sends as ap_domain. That
  // makes it an unchanged value, and the check for "dnsmasq restart" below relies on it.
  runner.answer("dhcp.@dnsmasq[0].server", "/hotspot.varnholt.net/10.200.0.1\n");
  // What the console sends: the secrets come back as the mask.
  EXPECT_EQ(set("/set_autostart",
                "val=0&radius_ip=192.0.2.20&radius2_ip=&rad_secret=********&inactive=30&"
                "redir_url=http%3A%2F%2Flogin.example%2Fp%3Fa%3D1%26b%3D2&enbl_https_redir=1&"
                "dns_web_filtering=1&dns_web_filter_ip=198.51.100.99&auto_update=0&master_slave=0&"
                "ap_domain=hotspot.varnholt.net&ip_based_auth=0&api_key=********&"
                "controller_addr=controller.varnholt.net&controller_port=4446&radius_timeout=8"),
            kJsonHead + "ok");
  const std::string file = read_file(g_admin_files.config).value_or("");
  // The list mixes three kinds of lines: values that were sent, secrets kept because the mask came
  // back, and entries the request did not mention. The inactivity time was sent as 30 and is
  // stored as 60, the lowest value accepted as it is or raised to.
  for (const char* line : {"rad_server = 192.0.2.20 ;", "rad_secret = old secret ;", "api_key = KEY-123 ;",
                           "api_url = https://api.example/v2 ;", "gw_id = site_7 ;",
                           "max_inactive_time = 60 ;", "autostart = 0 ;",
                           "hotspot_srv_addr = http://login.example/p?a=1&b=2 ;",
                           "dns_web_filter_ip = 198.51.100.99 ;"})
    EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
  EXPECT_EQ(file.find("********"), std::string::npos);
  // The running configuration is replaced along with the file, so the new server and the kept
  // secret are in force without a restart.
  EXPECT_EQ(g_config.load()->rad_secret, "old secret");
  EXPECT_EQ(g_config.load()->rad_server, "192.0.2.20");
  EXPECT_EQ(settings_refreshes_, 1) << "the status copies follow the saved settings";
  // Only the server line follows the new filter address; the other line of the file stays in its
  // place.
  EXPECT_EQ(read_file(g_admin_files.dnsmasq_conf), "strict-order\nserver=198.51.100.99\n");
  // The same portal host name restarts nothing.
  for (const std::string& command : runner.commands())
    EXPECT_EQ(command.find("dnsmasq restart"), std::string::npos) << command;
  // The upper end of the same range: 100000 seconds are accepted but stored as 86400, one day.
  EXPECT_EQ(set("/set_autostart", "inactive=100000"), kJsonHead + "ok");
  EXPECT_NE(read_file(g_admin_files.config).value_or("").find("max_inactive_time = 86400 ;"),
            std::string::npos);
}

TEST_F(admin_settings, ValuesReachUciQuotedAndListsWhole) {
  recording_runner runner;
  // Two radios and a name full of shell characters. Channel -1 stands in the request for the
  // second radio, and no channel command for it is expected, so that value leaves the stored
  // channel alone.
  EXPECT_EQ(set("/set_wifi", "ssid=it%27s+%22%24x%60y%60%3Bz&disabled=0&count=2&chnl0=6&chnl1=-1&chnl2=-1"),
            kJsonHead + "ok");
  const auto sets = runner.commands_with_prefix("uci set ");
  // The entries lack "uci set " because the helper returns what follows the prefix. A quote inside
  // a quoted word is written as '\'' : the first quote closes the word, the escaped one is the
  // character itself, the last opens the word again.
  const std::vector<std::string> expected = {
      "'wireless.default_radio0.disabled=0' > /dev/null 2>&1",
      "'wireless.default_radio0.ssid=it'\\''s \"$x`y`;z' > /dev/null 2>&1",
      "'wireless.radio0.channel=6' > /dev/null 2>&1",
      "'wireless.default_radio1.disabled=0' > /dev/null 2>&1",
      "'wireless.default_radio1.ssid=it'\\''s \"$x`y`;z' > /dev/null 2>&1"};
  EXPECT_EQ(sets, expected);
  // The status copy holds the name as typed, without the quoting that was needed for the command
  // line.
  EXPECT_EQ(status_get().wifi_ssid, "it's \"$x`y`;z");

  // A new key reaches uci on its standard input, never on a command line (the process list).
  runner.clear();
  EXPECT_EQ(set("/set_wifi2", "ssid=Guest&pass=it%27s+a+%24(key)&is_hs=0&disabled=0&count=2"),
            kJsonHead + "ok");
  // With count=2 the key is set once per radio, for guest0 and guest1, each in a batch of its own.
  // The quoting in the input follows uci's syntax, as no shell reads it.
  std::vector<std::string> batches;
  for (const recorded_command& r : runner.records()) {
    EXPECT_EQ(r.command.find("$(key)"), std::string::npos) << r.command;
    if (r.command == "uci batch > /dev/null 2>&1") batches.push_back(r.input);
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"set wireless.guest0.key='it'\\''s a $(key)'\n",
                                               "set wireless.guest1.key='it'\\''s a $(key)'\n"}));
  runner.clear();
  EXPECT_EQ(set("/set_wifi2", "ssid=Guest&pass=********&is_hs=0&disabled=0&count=1"), kJsonHead + "ok");
  for (const recorded_command& r : runner.records()) {
    if (r.command.rfind("uci -q get", 0) == 0) continue;
    // Command and input are searched together, because a key could be written by either way.
    EXPECT_EQ((r.command + r.input).find("guest0.key"), std::string::npos)
        << "the mask keeps the key: " << r.command;
  }
  runner.clear();
  // An empty password is accepted here, unlike the five characters of "short" in the refusal
  // table, and the status then shows the marker for an empty key.
  EXPECT_EQ(set("/set_wifi2", "ssid=Guest&pass=&is_hs=1&disabled=0&count=1"), kJsonHead + "ok");
  EXPECT_EQ(query_("/get_wifi_pass2", token_), kJsonHead + kStatusEmptyKey);

  runner.clear();
  // The setter puts "6," in front of the list, the DHCP option number for DNS servers, and
  // compares with the stored text. The same two servers therefore lead to no uci set at all.
  runner.answer("dhcp.lan.dhcp_option", "6,8.8.8.8,8.8.4.4\n");
  EXPECT_EQ(set("/set_dns_ip", "dns=8.8.8.8,8.8.4.4"), kJsonHead + "ok");
  EXPECT_TRUE(runner.commands_with_prefix("uci set ").empty()) << "the stored list changes nothing";
  EXPECT_EQ(set("/set_dns_ip", "dns=208.67.222.222,208.67.220.220"), kJsonHead + "ok");
  EXPECT_EQ(runner.commands_with_prefix("uci set ").front(),
            "'dhcp.lan.dhcp_option=6,208.67.222.222,208.67.220.220' > /dev/null 2>&1");
  EXPECT_EQ(query_("/get_dns_ip", token_), kJsonHead + "6,208.67.222.222,208.67.220.220");

  // The console sends the list on one line: a bar stands for a line end and an at sign for a hash.
  // So "||@@@|" becomes an empty line and then "###".
  EXPECT_EQ(set("/set_whitelist", "white_list=@FACEBOOK|*.facebook.com||@@@|a.example|b.example"),
            kJsonHead + "ok");
  EXPECT_EQ(read_file(g_admin_files.whitelist), "#FACEBOOK\n*.facebook.com\n\n###\na.example\nb.example");
  struct stat st {};
  ASSERT_EQ(stat(g_admin_files.whitelist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(query_("/get_whitelist", token_),
            kJsonHead + "#FACEBOOK\n*.facebook.com\n\n###\na.example\nb.example");
  EXPECT_EQ(set("/set_dev_whitelist", "dev_white_list=AA:BB:CC:DD:EE:FF|10.200.0.9"), kJsonHead + "ok");
  EXPECT_EQ(query_("/get_devwhitelist", token_), kJsonHead + "AA:BB:CC:DD:EE:FF\n10.200.0.9");

  runner.clear();
  // The interface name is set by hand, since the setter writes it back twice: as _orig_ifname and
  // as ifname of the new section.
  g_one_eth = 0;
  g_wan_ifname = "eth1";
  EXPECT_EQ(set("/set_network", "protocol=pppoe&user=it%27s&password=%24(reboot)%3B%60x%60"),
            kJsonHead + "ok");
  // The order matters. Deleting the section first removes options of the previous mode, then it is
  // built anew with the password going through the batch, and the commit comes before ifup so that
  // the interface starts with the new settings.
  const std::vector<std::string> pppoe = {
      "uci delete 'network.wan' > /dev/null 2>&1",
      "uci set 'network.wan=interface' > /dev/null 2>&1",
      "uci set 'network.wan._orig_bridge=false' > /dev/null 2>&1",
      "uci set 'network.wan._orig_ifname=eth1' > /dev/null 2>&1",
      "uci set 'network.wan.proto=pppoe' > /dev/null 2>&1",
      "uci set 'network.wan.username=it'\\''s' > /dev/null 2>&1",
      "uci batch > /dev/null 2>&1",
      "uci set 'network.wan.ifname=eth1' > /dev/null 2>&1",
      "uci commit network > /dev/null 2>&1",
      "ifup wan > /dev/null 2>&1"};
  std::vector<std::string> changes;
  for (const std::string& command : runner.commands())
    if (command.rfind("uci -q get", 0) != 0) changes.push_back(command);
  EXPECT_EQ(changes, pppoe);
  std::vector<std::string> password_batches;  // the password on standard input
  for (const recorded_command& r : runner.records())
    if (r.command == "uci batch > /dev/null 2>&1") password_batches.push_back(r.input);
  EXPECT_EQ(password_batches, std::vector<std::string>{"set network.wan.password='$(reboot);`x`'\n"});
  runner.clear();
  // The answer is ok all the same, so the missing uci set commands are the only sign that the mode
  // was not accepted.
  EXPECT_EQ(set("/set_network", "protocol=l2tp"), kJsonHead + "ok");
  EXPECT_TRUE(runner.commands_with_prefix("uci set").empty()) << "an unknown mode changes nothing";

  runner.clear();
  EXPECT_EQ(set("/reboot", ""), kJsonHead + "Reboot");
  EXPECT_EQ(runner.commands(), std::vector<std::string>{"reboot"});
}

// The uploads behind the real server, with the files in the test's folder.
class admin_uploads : public admin_settings {
 protected:
  // The base must run first: it assigns g_admin_files as a whole, which would wipe upload paths
  // that had been set before it.
  void SetUp() override {
    admin_settings::SetUp();
    g_admin_files.firmware_image = (dir_ / "firmware.img").string();
    g_admin_files.certificate = (dir_ / "ssl_cert.pem").string();
    g_admin_files.certificate_upload = (dir_ / "tmp_ssl_cert.pem").string();
    std::ofstream(g_admin_files.certificate) << "old certificate\n";
    restarts_ = 0;
    // The restart is only counted. A real one would end the server this test process is talking
    // to.
    g_admin_restart = [] { ++restarts_; };
  }
  // The console's upload: the cookie, and the token in the query.
  std::string upload(const std::string& path, const std::string& content, bool with_cookie = true,
                     long long declared_extra = 0) {
    return upload_as(path + "?sessauth=" + token_, content, with_cookie, declared_extra);
  }
  // Builds a multipart form with one file. declared_extra is added to Content-Length but not to
  // the body, so a value above zero looks like an upload that broke off. The token in the query is
  // up to the caller's target; with_cookie decides on the one in the cookie.
  std::string upload_as(const std::string& target, const std::string& content, bool with_cookie,
                        long long declared_extra = 0) {
    const std::string boundary = "----varnholt-test";
    // The delimiter lines carry two hyphens in front of the boundary, the closing one also two
    // behind it. The CR LF before the closing line belongs to the delimiter, so the stored file
    // must equal content without it.
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--" + boundary + "--\r\n";
    return exchange(kAdminClient, port_,
                    "POST " + target + " HTTP/1.1\r\n" + kHost +
                        (with_cookie ? "Cookie: sessauth=" + token_ + "\r\n" : "") +
                        "Content-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " +
                        std::to_string(static_cast<long long>(body.size()) + declared_extra) +
                        "\r\n\r\n" + body,
                    declared_extra > 0);
  }
  // A key and certificate made by openssl; `key_options` picks the key's form.
  std::string pem(const std::string& key_command) {
    // Each call makes a new pair and overwrites the files of the one before, so two calls give
    // keys that do not match each other. key_command is completed with the key file's path, so it
    // has to end where a file name fits.
    const std::string base = (dir_ / "made").string();
    shell_output("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=hotspot.varnholt.net "
               "-keyout " + base + ".key -out " + base + ".crt 2>/dev/null");
    return shell_output(key_command + " " + base + ".key 2>/dev/null") + shell_output("cat " + base + ".crt");
  }
  static inline std::atomic<int> restarts_{0};
};

TEST_F(admin_uploads, FirmwareIsFlashedOnlyAsItWasChecked) {
  recording_runner runner;
  EXPECT_EQ(upload("/uploadfrmw", "IMAGE", false), kJsonHead + kNotAuthorized);
  EXPECT_FALSE(fs::exists(g_admin_files.firmware_image));
  EXPECT_EQ(query_("/do_flash", token_ + "&keep_settings=1"), kJsonHead + "Error")
      << "no image was checked";

  // The check's output decides. This message is about missing metadata only and still lets the
  // image through, while "Invalid image type." further down rejects it.
  runner.answer("sysupgrade -T", "Image metadata not present\n");
  // Large enough that the body arrives in many pieces; the checksum in the answer and the
  // comparison of the file show that they were put together completely.
  const std::string image(300000, 'i');
  EXPECT_EQ(upload("/uploadfrmw", image), kJsonHead + "Ok," + md5_hex(image));
  EXPECT_EQ(read_file(g_admin_files.firmware_image), image);
  EXPECT_EQ(query_("/do_flash", token_), kJsonHead + "Ok");
  EXPECT_EQ(query_("/do_flash", token_ + "&keep_settings=1"), kJsonHead + "Ok");
  // The first of the three is the check with -T made during the upload. The other two are the
  // flashes: -n is added when keep_settings was not sent and is absent when it was.
  const auto flashes = runner.commands_with_prefix("/sbin/sysupgrade -");
  ASSERT_EQ(flashes.size(), 3u);
  EXPECT_EQ(flashes[1], "n -q '" + g_admin_files.firmware_image + "'");
  EXPECT_EQ(flashes[2], "q '" + g_admin_files.firmware_image + "'");
  // An image changed after its check is not flashed.
  std::ofstream(g_admin_files.firmware_image, std::ios::app) << "x";
  runner.clear();
  EXPECT_EQ(query_("/do_flash", token_), kJsonHead + "Error");
  EXPECT_TRUE(runner.commands().empty());

  // A second runner with another answer, so the check of the next upload fails. The earlier good
  // result must not survive it, which the do_flash request shows.
  recording_runner rejecting;
  rejecting.answer("sysupgrade -T", "Invalid image type.\n");
  EXPECT_EQ(upload("/uploadfrmw", "junk"), kJsonHead + "Invalid image type.");
  EXPECT_EQ(query_("/do_flash", token_), kJsonHead + "Error");
  // Cut short, or larger than an image can be: refused, nothing kept.
  EXPECT_EQ(upload("/uploadfrmw", "half", true, 1000),
            kJsonHead + "Firmware image missing, cut short or too large");
  EXPECT_FALSE(fs::exists(g_admin_files.firmware_image));
  // Declares about 100 GB and sends no body at all. The answer is the same as for an upload that
  // was cut short.
  EXPECT_EQ(exchange(kAdminClient, port_,
                     "POST /uploadfrmw?sessauth=" + token_ + " HTTP/1.1\r\n" + std::string(kHost) +
                         "Cookie: sessauth=" + token_ +
                         "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 99999999999\r\n\r\n",
                     true),
            kJsonHead + "Firmware image missing, cut short or too large");
}

TEST_F(admin_uploads, OnlyAMatchingKeyAndCertificateReplaceTheOldOnes) {
  const std::string pkcs8 = pem("cat");
  // The cookie alone, as a form of another site makes the browser send it, or the token alone:
  // refused before anything is stored.
  for (const std::string path : {"/uploadssl", "/uploadfrmw"}) {
    // Three ways of being half authorized: the right cookie without a query token, the right
    // cookie with a wrong one, and the right query token without a cookie. An upload needs both.
    EXPECT_EQ(upload_as(path, pkcs8, true), kJsonHead + kNotAuthorized) << path;
    EXPECT_EQ(upload_as(path + "?sessauth=" + std::string(32, 'f'), pkcs8, true),
              kJsonHead + kNotAuthorized) << path;
    EXPECT_EQ(upload(path, pkcs8, false), kJsonHead + kNotAuthorized) << path;
  }
  EXPECT_EQ(read_file(g_admin_files.certificate), "old certificate\n");
  EXPECT_FALSE(fs::exists(g_admin_files.certificate_upload));
  EXPECT_FALSE(fs::exists(g_admin_files.firmware_image));
  // The same kind of key written in the older RSA form. It is among the refused uploads below, so
  // only the PKCS#8 form is accepted.
  const std::string rsa_form = pem("openssl rsa -traditional -in");
  const std::string other_key = pem("cat");
  // The key of one pair followed by the certificate of the other. Each part is well formed, so
  // only a comparison of the two can reject it.
  const std::string mismatched =
      other_key.substr(0, other_key.find("-----BEGIN CERTIFICATE")) +
      pkcs8.substr(pkcs8.find("-----BEGIN CERTIFICATE"));
  for (const std::string& bad : {std::string("junk"), rsa_form, mismatched,
                                 pkcs8.substr(0, pkcs8.size() / 2)}) {
    EXPECT_EQ(upload("/uploadssl", bad), kJsonHead + "Not valid pem file");
    EXPECT_EQ(read_file(g_admin_files.certificate), "old certificate\n");
    // A rejected file is removed from its temporary place as well, as it may contain a private
    // key.
    EXPECT_FALSE(fs::exists(g_admin_files.certificate_upload));
  }
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(upload("/uploadssl", pkcs8), kJsonHead + "Ok");
  EXPECT_EQ(read_file(g_admin_files.certificate), pkcs8);
  struct stat st {};
  ASSERT_EQ(stat(g_admin_files.certificate.c_str(), &st), 0);
  // The file holds the private key next to the certificate, so it must be closed to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one restart, caused by the accepted file; the rejected ones before it left the counter
  // at zero.
  EXPECT_EQ(restarts_.load(), 1);
}

TEST(admin_texts, RedirectUrlEncodingStopsBeforeAPieceThatDoesNotFit) {
  EXPECT_EQ(percent_encode_cut("a /c", 127), "a%20%2fc");
  EXPECT_EQ(percent_encode_cut("http://x.example/p?q=1&r=(2)", 127),
            "http%3a%2f%2fx.example%2fp%3fq%3d1%26r%3d(2)");
  // 125 letters leave room for two characters, but the slash needs three as %2f. Encoding stops
  // there, and the b behind it is dropped too although it would fit, so the result is a true
  // beginning of the text.
  const std::string url = std::string(125, 'a') + "/b";
  EXPECT_EQ(percent_encode_cut(url, 127), std::string(125, 'a'));
  // The counterpart: 126 letters and the b make exactly 127, which still fits, and the slash is
  // the first piece that does not.
  EXPECT_EQ(percent_encode_cut(std::string(126, 'a') + "b/", 127), std::string(126, 'a') + "b");
  EXPECT_EQ(json_escape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\u000a\\u0001");
}

TEST_F(admin, PlansComeFromTheCloudAndModemsFromTheUsbScan) {
  const std::string token = token_of(login("admin", "s3cret+pass"));
  ASSERT_FALSE(token.empty());
  fake_http_server cloud(http_reply("[{\"Id\":1},\n{\"Id\":2}]\n"));
  // The key is sent to the server as K%26L and means K&L. Towards the cloud it has to be encoded
  // again in the request line, or the & would start a new parameter, while the header carries it
  // plain.
  const std::string plans = query("/get_api_net_plans", token + "&api_key=K%26L&api_url=" + cloud.url());
  EXPECT_EQ(body_of(plans), "[{\"Id\":1},\n{\"Id\":2}]\n") << plans;
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].rfind("GET /internetplan?api_key=K%26L HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(cloud.requests()[0].find("\r\nApiKey: K&L\r\n"), std::string::npos);

  recording_runner runner;
  // Text in the form of the kernel's USB device list. Vendor and ProdID of the P: line become
  // manufact_id and model_id in the reply.
  runner.answer("/sys/kernel/debug/usb/devices",
                "P:  Vendor=12d1 ProdID=1406 Rev= 0.00\n"
                "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=option\n");
  EXPECT_NE(body_of(query("/get_modem_data", token)).find("\"manufact_id\":\"12d1\",\"model_id\":\"1406\""),
            std::string::npos);
  // With no modem device to report, the answer is still a complete JSON object with an empty list.
  EXPECT_EQ(body_of(query("/get_modem_devices", token)), "{\"devices\":[]}");
}

}  // namespace
