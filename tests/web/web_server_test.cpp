// The request handler behind the real web server on loopback: clients connect from their own
// 127.0.0.x address; the ARP table, the web folder and the client table are the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_rules_listing.h"
#include "clients/client_table.h"
#include "clients/walled_garden.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/strutil.h"
#include "http_exchange.h"
#include "radius/gateway.h"
#include "radius/radius.h"
#include "radius_peer.h"
#include "recording_runner.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeldClient = "127.0.0.10";      // in the ARP table, not admitted
constexpr const char* kAdmittedClient = "127.0.0.11";  // has a running session
constexpr const char* kUnknownClient = "127.0.0.12";   // no ARP entry
constexpr const char* kDeviceClient = "127.0.0.13";    // on the device whitelist
constexpr const char* kDeviceClientMoved = "127.0.0.14";
constexpr const char* kLoggingOutClient = "127.0.0.15";  // has a session it ends
constexpr const char* kStrangerClient = "127.0.0.16";  // its record holds another device's session
// Held clients that log in at once, one more than the logins that may wait for RADIUS.
constexpr const char* kCrowd[] = {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23",
                                  "127.0.0.24"};

const std::string k404Head =
    "HTTP/1.0 404 Not Found \r\nContent-Type: text/html\r\nPragma: no-cache";

class web_server : public ::testing::Test {
 protected:
  static inline fs::path dir_;
  static inline std::string arp_path_;
  static inline int web_ = 0, portal_ = 0, tls_ = 0;

  static void SetUpTestSuite() {
    dir_ = fs::path(::testing::TempDir()) / ("web_server_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "www" / "images");
    std::ofstream(dir_ / "www" / "login.html") << "<html>login</html>\n";
    std::ofstream(dir_ / "www" / "images" / "logo.png") << "PNG";
    std::ofstream(dir_ / "www" / ".spasswd") << "admin:secret\n";
    std::ofstream(dir_ / "arp")
        << "IP address       HW type     Flags       HW address            Mask     Device\n"
        << kHeldClient << "       0x1         0x2         aa:bb:cc:dd:ee:10     *        br-lan\n"
        << kAdmittedClient
        << "       0x1         0x2         aa:bb:cc:dd:ee:11     *        br-lan\n"
        << kDeviceClient << "       0x1         0x2         aa:bb:cc:dd:ee:13     *        br-lan\n"
        << kDeviceClientMoved
        << "       0x1         0x2         aa:bb:cc:dd:ee:13     *        br-lan\n"
        << kLoggingOutClient
        << "       0x1         0x2         aa:bb:cc:dd:ee:15     *        br-lan\n"
        << kStrangerClient
        << "       0x1         0x2         aa:bb:cc:dd:ee:16     *        br-lan\n";
    {
      std::ofstream arp(dir_ / "arp", std::ios::app);
      for (const char* a : kCrowd)
        arp << a << "       0x1         0x2         aa:bb:cc:dd:ee:" << (std::strrchr(a, '.') + 1)
            << "     *        br-lan\n";
    }
    // A self-signed certificate and its key in one file, as the gateway keeps them.
    const std::string pem = (dir_ / "cert.pem").string();
    shell_output(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        pem + ".key -out " + pem + ".crt 2>/dev/null && cat " + pem + ".key " + pem + ".crt > " +
        pem);

    arp_path_ = (dir_ / "arp").string();
    g_web_mac_lookup = [](std::string_view address) {
      return arp_mac_for_ip(address, arp_path_.c_str());
    };
    g_login_url = "http://login.varnholt.net/login";
    g_gateway_mac_id = "02-00-00-AA-BB-CC";
    g_lan_bridge = "br-lan";
    g_portal_host = "hotspot.varnholt.net";
    g_hotspot_running = 1;
    hs_config config = config_defaults();
    config.enabled_https_redir = 1;
    g_config.store(new hs_config(config));  // kept for the rest of the run, as every record
    client_table_reset();
    for (const char* a : {kHeldClient, kAdmittedClient, kUnknownClient, kDeviceClient,
                          kDeviceClientMoved, kLoggingOutClient, kStrangerClient})
      client_table_add(a, "0xa", "0x4268", "0xa", "0x4268");
    for (const char* a : kCrowd) client_table_add(a, "0xa", "0x4268", "0xa", "0x4268");
    client_session_start("bob", kAdmittedClient, kAdmittedClient, "AA-BB-CC-DD-EE-11", "1mbit",
                         "1mbit", 0, 0, 0, 0, "Linux", 0, 1);

    web_ = free_port();
    portal_ = free_port();
    tls_ = free_port();
    g_web_ports = {web_, portal_, tls_};
    // Set before the workers start, which read it; a test writes the file when it needs one.
    g_admin_password_path = (dir_ / "console.spasswd").string();
    g_web_tls_class = true;
    ASSERT_TRUE(web_server_start_options(
        {{"listening_ports",
          strfmt("127.0.0.1:%d,127.0.0.1:%d,127.0.0.1:%ds", web_, portal_, tls_)},
         {"num_threads", "8"},
         {"ssl_certificate", pem},
         {"document_root", (dir_ / "www").string()}}));
  }
  static void TearDownTestSuite() {
    web_server_stop();
    fs::remove_all(dir_);
  }
  void SetUp() override { g_hotspot_running = 1; }
};

TEST_F(web_server, LoopbackProbeAlwaysGets404) {
  for (const char* path : {"/", "/login.html", "/linkloginonly"}) {
    const std::string reply = get("127.0.0.1", web_, path);
    EXPECT_EQ(head_of(reply), k404Head) << path;
    EXPECT_NE(reply.find("<title>Error 404 Not Found</title>"), std::string::npos);
    EXPECT_NE(reply.find("HTTP ERROR: 404"), std::string::npos);
  }
}

TEST_F(web_server, StaticFilesCarryTheOriginButNeverThePasswordFile) {
  const std::string page = get(kHeldClient, portal_, "/login.html");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("<html>login</html>"), std::string::npos);
  // The library places the origin line among its own header lines.
  const std::string image = get(kAdmittedClient, web_, "/images/logo.png");
  EXPECT_NE(head_of(image).find("\r\nAccess-Control-Allow-Origin: " + std::string(kCloudOrigin)),
            std::string::npos)
      << image;
  EXPECT_NE(head_of(image).find("\r\nAccept-Ranges: bytes"), std::string::npos);
  EXPECT_EQ(head_of(get(kHeldClient, portal_, "/.spasswd")), k404Head);
  EXPECT_EQ(head_of(get(kHeldClient, portal_, "/images/../.spasswd")), k404Head);
}

TEST_F(web_server, LibraryErrorsKeepTheirTextsAndCarryTheOrigin) {
  const std::string bad = exchange(kHeldClient, portal_, "BLAH\r\n\r\n");
  EXPECT_EQ(
      bad.rfind("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: ", 0), 0u)
      << bad;
  EXPECT_NE(bad.find("\r\nConnection: close\r\nAccess-Control-Allow-Origin: " +
                     std::string(kCloudOrigin) + "\r\n\r\nError 400: Bad Request\n"),
            std::string::npos)
      << bad;
  const std::string body = bad.substr(bad.find("\r\n\r\n") + 4);
  EXPECT_NE(bad.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  // Over-long header block, over-long URL: a clear status, and the server goes on.
  const std::string huge_header = get(
      kHeldClient, portal_, "/", "Host: example.com\r\nX-Pad: " + std::string(20000, 'a') + "\r\n");
  EXPECT_EQ(huge_header.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << huge_header.substr(0, 200);
  const std::string huge_url = get(kHeldClient, portal_, "/" + std::string(20000, 'a'));
  EXPECT_EQ(huge_url.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << huge_url.substr(0, 200);
  // The library closes a request line in absolute form without an answer.
  EXPECT_EQ(exchange(kHeldClient, portal_,
                     "GET http://example.org/x HTTP/1.1\r\nHost: example.org\r\n\r\n"),
            "");
  EXPECT_EQ(get(kHeldClient, portal_, "/").rfind("HTTP/1.0 302 ", 0), 0u);
}

TEST_F(web_server, HeldClientIsRedirectedWithItsOwnIdentity) {
  const std::string reply =
      get(kHeldClient, portal_, "/status?x=1", "Host: example.com\r\nUser-Agent: curl\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.0 302 Moved Temporarily \r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nLocation: http://login.varnholt.net/login?identity=02-00-00-AA-BB-CC&"
                       "hostname=10.200.0.1&server-name=server1&interface-name=br-lan&login-by=&"
                       "mac=aa:bb:cc:dd:ee:10&ip=127.0.0.10&username=&link-login=radiusauth&"
                       "link-orig=example.com&error=&"),
            std::string::npos)
      << reply;
  const std::string hostless = exchange(kHeldClient, portal_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(hostless.find("&link-orig=&error=&"), std::string::npos) << hostless;
}

TEST_F(web_server, EmptyAnswersAnd404Roads) {
  EXPECT_EQ(get(kUnknownClient, portal_, "/"), "");  // no ARP entry
  EXPECT_EQ(get(kHeldClient, portal_, "/app.js?x=1"), "");
  EXPECT_EQ(get(kHeldClient, portal_, "/data.json"), "");
  EXPECT_EQ(head_of(exchange(kHeldClient, portal_, "PUT /x HTTP/1.1\r\nHost: a\r\n\r\n")),
            k404Head);
  EXPECT_EQ(head_of(exchange(kHeldClient, portal_, "DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n")),
            k404Head);
  const std::string unknown =
      exchange(kHeldClient, portal_, "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(unknown.rfind("HTTP/1.1 4", 0), 0u) << unknown;
  g_hotspot_running = 0;
  for (int port : {web_, portal_}) EXPECT_EQ(head_of(get(kHeldClient, port, "/status")), k404Head);
}

TEST_F(web_server, LoginWithoutCredentialsIsTheRedirect) {
  for (const std::string& target :
       {std::string("/linkloginonly?password=x"),
        std::string("/linkloginonly?username=&password=x"),
        "/linkloginonly?password=x&username=" + std::string(100, 'u')}) {
    const std::string reply = get(kHeldClient, portal_, target);
    EXPECT_EQ(reply.rfind("HTTP/1.0 302 ", 0), 0u) << target;
    EXPECT_NE(reply.find("&error=&"), std::string::npos);
  }
  // No RADIUS handle: the Access-Request cannot be made, so there is nothing to wait for.
  const std::string reply = get(kHeldClient, portal_, "/linkloginonly?username=a&password=b");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: 12\r\n\r\nRadius Error");
}

bool login_pending() {
  std::lock_guard lock(radius_wait_mutex);
  for (int id = 0; id < 256; ++id)
    if (radius_wait_find(static_cast<std::uint8_t>(id))) return true;
  return false;
}

TEST_F(web_server, UnansweredLoginTimesOutAndLeavesTheClientHeld) {
  // A server address where nothing answers: the request stays pending.
  static radius_client* handle = nullptr;  // the handle has no end; it stays for the run
  ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, static_cast<std::uint16_t>(free_port()), 0,
                   "vorpal");
  g_radius = handle;
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  std::thread first(
      [&] { reply = get(kHeldClient, portal_, "/linkloginonly?username=a&password=b"); });
  // While that login waits, the same client's next one is refused at once.
  bool pending = false;
  for (int i = 0; i < 200 && !(pending = login_pending()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pending);
  EXPECT_EQ(get(kHeldClient, portal_, "/linkloginonly?username=a&password=c"),
            "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: 12\r\n\r\nRadius Error");
  first.join();
  const double waited_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_radius = nullptr;
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: 14\r\n\r\nRadius Timeout");
  EXPECT_GT(waited_s, 8.0);
  EXPECT_LT(waited_s, 9.5);
  EXPECT_FALSE(login_pending());
  std::lock_guard lock(client_table_mutex);
  EXPECT_EQ(client_table_find_ip(kHeldClient)->active, 0);
}

TEST_F(web_server, ARejectIsAnsweredAsSoonAsItArrives) {
  radius_test::peer server("127.0.0.1");
  static radius_client* handle = nullptr;  // the handle has no end; it stays for the run
  ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, server.port(), 0, "vorpal");
  radius_set_auth_reply_cb(handle, on_radius_auth_reply);
  g_radius = handle;
  radius_listener listener;
  listener.start();
  std::thread answering([&] {
    if (auto request = server.receive(5000))
      server.answer(radius_test::reply_to(*request, kRadiusAccessReject, "vorpal", {}, true));
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = get(kHeldClient, portal_,
                                "/linkloginonly?username=a&password=b&dst=http%3A%2F%2Fnews.example%2Fa%3Fb");
  const double waited_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  answering.join();
  listener.stop();
  g_radius = nullptr;
  EXPECT_NE(reply.find("&error=Wrong username or password, or expired account, or quota&"),
            std::string::npos)
      << reply;
  // The next try goes on to the site the guest asked for, not to the gateway's own address.
  EXPECT_NE(reply.find("&link-orig=news.example&"), std::string::npos) << reply;
  // Well before the first look of a wait that polls every 250 ms.
  EXPECT_LT(waited_ms, 200.0);
}

TEST_F(web_server, ALostAccessRequestIsSentAgainWithinTheLoginsWait) {
  radius_test::peer server("127.0.0.1");
  static radius_client* handle = nullptr;  // the handle has no end; it stays for the run
  ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, server.port(), 0, "vorpal");
  radius_set_auth_reply_cb(handle, on_radius_auth_reply);
  g_radius = handle;
  radius_listener listener;
  listener.start();
  std::optional<radius_test::bytes> first, second;
  std::thread answering([&] {
    first = server.receive(5000);  // lost on the way
    second = server.receive(5000);
    if (second)
      server.answer(radius_test::reply_to(*second, kRadiusAccessReject, "vorpal", {}, true));
  });
  const std::string reply = get(kHeldClient, portal_, "/linkloginonly?username=a&password=b");
  answering.join();
  listener.stop();
  g_radius = nullptr;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second) << "the same request again: identifier and authenticator kept";
  EXPECT_NE(reply.find("&error=Wrong username or password, or expired account, or quota&"),
            std::string::npos)
      << reply;
  EXPECT_FALSE(login_pending());
}

TEST_F(web_server, LoginsBeyondHalfTheWorkersGetTheErrorAtOnceAndPagesStayServed) {
  radius_test::peer server("127.0.0.1");
  static radius_client* handle = nullptr;  // the handle has no end; it stays for the run
  ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, server.port(), 0, "vorpal");
  radius_set_auth_reply_cb(handle, on_radius_auth_reply);
  g_radius = handle;
  radius_listener listener;
  listener.start();
  // The server holds its answers until the login beyond the limit has had its own.
  const int waiting = 4;  // half of the 8 workers
  std::vector<std::string> replies(waiting);
  std::vector<std::thread> logins;
  for (int i = 0; i < waiting; ++i)
    logins.emplace_back([&, i] {
      replies[static_cast<std::size_t>(i)] =
          get(kCrowd[i], portal_, "/linkloginonly?username=a&password=b");
    });
  std::map<std::uint8_t, radius_test::bytes> requests;
  while (requests.size() < static_cast<std::size_t>(waiting)) {
    const auto request = server.receive(5000);
    ASSERT_TRUE(request);
    requests.emplace((*request)[1], *request);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string refused = get(kCrowd[waiting], portal_, "/linkloginonly?username=a&password=b");
  const std::string redirect = get(kHeldClient, portal_, "/");
  const double took_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& [id, request] : requests)
    server.answer(radius_test::reply_to(request, kRadiusAccessReject, "vorpal", {}, true));
  for (auto& t : logins) t.join();
  listener.stop();
  g_radius = nullptr;
  EXPECT_EQ(refused,
            "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: 12\r\n\r\nRadius Error");
  EXPECT_EQ(redirect.rfind("HTTP/1.0 302 Moved Temporarily \r\n", 0), 0u) << redirect;
  EXPECT_LT(took_s, 2.0) << "neither waited for RADIUS";
  for (const std::string& r : replies)
    EXPECT_NE(r.find("&error=Wrong username or password"), std::string::npos) << r;
}

TEST_F(web_server, AnAcceptTheFirewallCannotAdmitIsAnErrorWithoutStartOrSession) {
  recording_runner runner;
  runner.status("iptables", 1);  // every rule refused, in the batch and one by one
  radius_test::peer server("127.0.0.1"), accounting("127.0.0.1");
  static radius_client* handle = nullptr;  // the handle has no end; it stays for the run
  ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, server.port(), accounting.port(), "vorpal");
  radius_set_auth_reply_cb(handle, on_radius_auth_reply);
  g_radius = handle;
  radius_listener listener;
  listener.start();
  std::thread answering([&] {
    if (auto request = server.receive(5000))
      server.answer(radius_test::reply_to(*request, kRadiusAccessAccept, "vorpal", {}, true));
  });
  const std::string reply = get(kHeldClient, portal_, "/linkloginonly?username=a&password=b");
  answering.join();
  listener.stop();
  g_radius = nullptr;
  EXPECT_NE(reply.find("&error=Unexpected error&"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Continue..."), std::string::npos);  // no success page
  // A Start would have been queued on loopback before the answer was written.
  EXPECT_FALSE(accounting.receive(0)) << "an Accounting-Start went out";
  std::lock_guard lock(client_table_mutex);
  EXPECT_EQ(client_table_find_ip(kHeldClient)->active, 0);
}

TEST_F(web_server, WhitelistedDeviceIsAdmittedAndFollowedToItsNewAddress) {
  recording_runner runner;
  runner.answer("iptables-save", client_rules_listing({{kDeviceClient, "", ""}}));
  {
    std::lock_guard lock(mac_whitelist_mutex);
    mac_whitelist_add("aa:bb:cc:dd:ee:13", "");
  }
  const std::string closing = get(kDeviceClient, portal_, "/");
  EXPECT_EQ(closing,
            "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: 133\r\n\r\n" +
                std::string(window_closing_page()));
  ASSERT_FALSE(runner.records().empty());
  for (const auto& r : runner.records()) {
    if (r.command == "iptables-save") continue;
    EXPECT_NE((r.command + r.input).find(kDeviceClient), std::string::npos) << r.command;
  }

  runner.clear();
  EXPECT_EQ(get(kDeviceClient, portal_, "/"), closing);
  EXPECT_TRUE(runner.commands().empty());

  get(kDeviceClientMoved, portal_, "/");
  bool old_removed = false, new_added = false;
  for (const auto& r : runner.records()) {
    const std::string text = r.command + "\n" + r.input;
    if (text.find("-D HS_PRE_127.0.0.0_27 -s " + std::string(kDeviceClient) + " ") !=
        std::string::npos)
      old_removed = true;
    if (text.find(kDeviceClientMoved) != std::string::npos) new_added = true;
  }
  EXPECT_TRUE(old_removed && new_added) << [&] {
    std::string all;
    for (const auto& r : runner.records()) all += r.command + "\n" + r.input + "\n";
    return all;
  }();
  std::lock_guard lock(mac_whitelist_mutex);
  EXPECT_EQ(mac_whitelist_find("aa:bb:cc:dd:ee:13")->last_address, kDeviceClientMoved);
}

TEST_F(web_server, ParallelClientsAllGetTheirAnswer) {
  std::atomic<int> redirected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i)
    clients.emplace_back([&] {
      if (get(kHeldClient, portal_, "/").rfind("HTTP/1.0 302 ", 0) == 0) ++redirected;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(redirected.load(), 64);
}

// Connections that send nothing, no request and no TLS handshake, wait in the kernel and hold
// no worker: with three times as many of them as there are workers on every port, a request and
// a TLS request are still answered at once (a held worker would wait for the request time-out).
TEST_F(web_server, SilentConnectionsHoldNoWorker) {
  std::vector<int> silent;
  for (int port : {web_, portal_, tls_})
    for (int i = 0; i < 24; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      silent.push_back(s);
    }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(kHeldClient, portal_, "/").rfind("HTTP/1.0 302 ", 0), 0u);
  EXPECT_EQ(head_of(get("127.0.0.1", web_, "/")), k404Head);
  const std::string cert = (dir_ / "cert.pem.crt").string();
  const std::string out = shell_output(
      strfmt("curl -s -i --max-time 10 --interface %s --cacert %s https://127.0.0.1:%d/status",
             kHeldClient, cert.c_str(), tls_));
  EXPECT_EQ(out.rfind("HTTP/1.0 302 Moved Temporarily", 0), 0u) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWebRequestTimeoutMs));
  for (int s : silent) close(s);
}

TEST_F(web_server, TlsPortAnswersARealTlsRequest) {
  const std::string cert = (dir_ / "cert.pem.crt").string();
  const std::string out = shell_output(
      strfmt("curl -s -i --max-time 10 --interface %s --cacert %s https://127.0.0.1:%d/status",
             kHeldClient, cert.c_str(), tls_));
  EXPECT_EQ(out.rfind("HTTP/1.0 302 Moved Temporarily", 0), 0u) << out;
  EXPECT_NE(out.find("link-login-only=https://hotspot.varnholt.net/linkloginonly"),
            std::string::npos);
}

// The console's login over either port: its cookies stay away from scripts and other sites, and
// the session's travels only over TLS once it was given there.
TEST_F(web_server, ConsoleCookiesAreSecureOnTheTlsPort) {
  std::ofstream(g_admin_password_path)
      << "admin:" << kAdminRealm << ":" << md5_hex(std::string("admin:") + kAdminRealm + ":pw") << "\n";
  for (const auto& [port, secure] : {std::pair{web_, ""}, std::pair{tls_, "; Secure"}}) {
    login_guard_reset();
    const std::string reply = shell_output(strfmt(
        "curl -sk -i --max-time 10 --interface %s -H 'Host: 10.200.1.1' -H 'Cookie: for_login=yes' "
        "--data 'username=admin&password=pw' %s://127.0.0.1:%d/login_admin",
        kHeldClient, port == tls_ ? "https" : "http", port));
    const std::regex cookies(std::string("HTTP/1\\.1 302 Found\r\nSet-Cookie: for_login=no; HttpOnly; "
                                         "SameSite=Strict\r\nSet-Cookie: sessauth=[0-9a-f]{32}; HttpOnly; "
                                         "SameSite=Strict") + secure + "\r\nLocation: /admin\\.htm\r\n\r\n");
    EXPECT_TRUE(std::regex_match(reply, cookies)) << port << ": " << reply;
  }
  fs::remove(g_admin_password_path);
  login_guard_reset();
}

}  // namespace

TEST_F(web_server, AdmittedClientSeesItsStatusOnEveryPathButLogout) {
  for (const auto& [port, path] :
       {std::pair{portal_, "/"}, std::pair{portal_, "/logoff"}, std::pair{web_, "/logout"},
        std::pair{tls_, "/api_is_https"}, std::pair{web_, "/some/page?x=1"}}) {
    const std::string reply =
        port == tls_ ? shell_output(strfmt("curl -sk -i --interface %s https://127.0.0.1:%d%s",
                                           kAdmittedClient, port, path))
                     : get(kAdmittedClient, port, path);
    EXPECT_EQ(head_of(reply),
              "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
              "Ip: 127.0.0.11\r\nMAC: AA-BB-CC-DD-EE-11\r\nIs-HTTPS: 1")
        << port << path;
    EXPECT_NE(reply.find("<th>Time&nbsp;</th><td>&nbsp;UNLIMITED</td>"), std::string::npos);
    EXPECT_NE(reply.find("<th>Downloaded&nbsp;</th><td>&nbsp;0 MB</td>"), std::string::npos);
  }
  // The portal API's own answer, not the status page.
  EXPECT_EQ(head_of(get(kAdmittedClient, portal_, "/api_get_logged"))
                .rfind("HTTP/1.0 200 OK \r\nContent-Type: application/json\r\n", 0),
            0u);
  std::lock_guard lock(client_table_mutex);
  EXPECT_EQ(client_table_find_ip(kAdmittedClient)->active, 1);
}

TEST_F(web_server, LogoutWithoutARadiusHandleLeavesTheSession) {
  // Without a RADIUS handle (this process made none) no Stop can be made: the empty answer, the
  // session stays.
  ASSERT_EQ(g_radius, nullptr);
  recording_runner runner;
  client_session_start("carol", kLoggingOutClient, kLoggingOutClient, "AA-BB-CC-DD-EE-15",
                       "2048kbit", "1024kbit", 0, 0, 3600, 0, "Linux", 0, 1);
  EXPECT_EQ(exchange(kLoggingOutClient, portal_,
                     "POST /logout HTTP/1.1\r\nHost: 1.0.0.0\r\nContent-Length: 0\r\n\r\n"),
            "");
  std::lock_guard lock(client_table_mutex);
  EXPECT_EQ(client_table_find_ip(kLoggingOutClient)->active, 1);
}

TEST_F(web_server, LogoutEndsTheSessionSendsTheStopAndRedirects) {
  radius_test::peer server("127.0.0.1");
  // Set before any worker reads it (the workers share it with no lock).
  static radius_client* handle = nullptr;
  if (!handle) {
    ASSERT_EQ(radius_create(&handle, htonl(INADDR_LOOPBACK), 0), 0);
  }
  radius_configure(handle, htonl(INADDR_LOOPBACK), 0, 0, server.port(), "vorpal");
  g_radius = handle;
  recording_runner runner;
  runner.answer("iptables-save", client_rules_listing({{kLoggingOutClient, "", ""}}));
  client_session_start("carol", kLoggingOutClient, kLoggingOutClient, "AA-BB-CC-DD-EE-15",
                       "2048kbit", "1024kbit", 0, 0, 3600, 0, "Linux", 0, 1);
  std::string session_id;
  {
    std::lock_guard lock(client_table_mutex);
    session_id = client_table_find_ip(kLoggingOutClient)->acct_session_id;
  }

  const std::string reply =
      exchange(kLoggingOutClient, portal_,
               "POST /logout HTTP/1.1\r\nHost: 1.0.0.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 302 Moved Temporarily \r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("&mac=aa:bb:cc:dd:ee:15&ip=127.0.0.15&"), std::string::npos) << reply;
  EXPECT_NE(reply.find("&error=&"), std::string::npos);
  const auto stop = server.receive();
  ASSERT_TRUE(stop);
  using radius_test::as_u32;
  using radius_test::value_of;
  EXPECT_EQ(as_u32(*value_of(*stop, kAttrAcctStatusType)), kAcctStop);
  EXPECT_EQ(as_u32(*value_of(*stop, kAttrAcctTerminateCause)), kCauseUserRequest);
  EXPECT_EQ(*value_of(*stop, kAttrAcctSessionId), radius_test::text_bytes(session_id));
  EXPECT_EQ(*value_of(*stop, kAttrUserName), radius_test::text_bytes("carol"));
  EXPECT_EQ(*value_of(*stop, kAttrCallingStationId), radius_test::text_bytes("AA-BB-CC-DD-EE-15"));
  bool removed = false;
  for (const auto& r : runner.records())
    if ((r.command + r.input).find("-D HS_PRE_127.0.0.0_27 -s " + std::string(kLoggingOutClient)) !=
        std::string::npos)
      removed = true;
  EXPECT_TRUE(removed);
  {
    std::lock_guard lock(client_table_mutex);  // after the worker's logout took it
    EXPECT_EQ(client_table_find_ip(kLoggingOutClient)->active, 0);
    g_radius = nullptr;
  }
  // Now held again: the next request is redirected.
  EXPECT_EQ(get(kLoggingOutClient, portal_, "/").rfind("HTTP/1.0 302 ", 0), 0u);
}

TEST_F(web_server, AnotherDevicesSessionIsNeitherShownNorEnded) {
  // A session handed over and known only by its MAC may sit in the record of this address.
  client_session_start_mac("dave", kStrangerClient, "AA-BB-CC-DD-EE-99", "1mbit", "1mbit", 0, 0, 0,
                           0, "");
  recording_runner runner;
  EXPECT_EQ(head_of(get(kStrangerClient, portal_, "/")), k404Head);
  EXPECT_EQ(
      head_of(exchange(kStrangerClient, portal_,
                       "POST /logout HTTP/1.1\r\nHost: 1.0.0.0\r\nContent-Length: 0\r\n\r\n")),
      k404Head);
  EXPECT_TRUE(runner.records().empty());
  std::lock_guard lock(client_table_mutex);
  EXPECT_EQ(client_table_find_ip(kStrangerClient)->active, 1);
  EXPECT_EQ(client_table_find_ip(kStrangerClient)->user, "dave");
}
