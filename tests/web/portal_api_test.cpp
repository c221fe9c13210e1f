// The portal API behind the real web server on loopback: clients connect from their own
// 127.0.0.x address, the cloud is a server of the test, tc commands are recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "clients/client_table.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/strutil.h"
#include "fake_http_server.h"
#include "http_exchange.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeld = "127.0.0.20";
constexpr const char* kAdmitted = "127.0.0.21";
constexpr const char* kOtherAdmitted = "127.0.0.22";
const std::string kKey = std::string("SECRET-KEY: ") + kDefaultPortalApiKey + "\r\n";
const std::string kJsonHead = "HTTP/1.0 200 OK \r\nContent-Type: application/json\r\nContent-Length: ";
const std::string kNotAuthorized =
    "HTTP/1.0 200 OK \r\nContent-Type: application/json \r\n\r\nNot authorized";

class portal_api : public ::testing::Test {
 public:
  static inline fs::path dir_;
  static inline std::string arp_path_;
  static inline int web_ = 0, portal_ = 0;
  static inline recording_runner* runner_ = nullptr;
  static inline fake_http_server* cloud_ = nullptr;

  static void SetUpTestSuite() {
    dir_ = fs::path(::testing::TempDir()) / ("portal_api_test." + std::to_string(getpid()));
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "arp")
        << "IP address       HW type     Flags       HW address            Mask     Device\n"
        << kHeld << "       0x1         0x2         aa:bb:cc:dd:ee:20     *        br-lan\n"
        << kAdmitted << "       0x1         0x2         aa:bb:cc:dd:ee:21     *        br-lan\n";
    arp_path_ = (dir_ / "arp").string();
    g_web_mac_lookup = [](std::string_view address) {
      return arp_mac_for_ip(address, arp_path_.c_str());
    };
    g_gateway_mac_id = "02-00-00-AA-BB-CC";
    g_lan_bridge = "br-lan";
    runner_ = new recording_runner;
    cloud_ = new fake_http_server(http_reply("{\"Success\":true,\"Ad\":\"x\"}\n{\"second\":1}\n"));
    hs_config config = config_defaults();
    config.api_url = cloud_->url();
    config.api_key = "CLOUDKEY";
    g_config.store(new hs_config(config));  // kept for the rest of the run, as every record
    client_table_reset();
    client_table_add(kHeld, "0xa", "0x4268", "0xa", "0x4268");
    client_table_add(kAdmitted, "0xb", "0x4269", "0xb", "0x4269");
    client_table_add(kOtherAdmitted, "0xc", "0x426a", "0xc", "0x426a");
    client_session_start("bob", kAdmitted, kAdmitted, "AA-BB-CC-DD-EE-21", "4096kbit", "2048kbit",
                         0, 0, 0, 0, "Linux", 0, 1);
    client_session_start("eve", kOtherAdmitted, kOtherAdmitted, "AA-BB-CC-DD-EE-22", "1mbit",
                         "1mbit", 0, 0, 0, 0, "Linux", 0, 1);
    web_ = free_port();
    portal_ = free_port();
    g_web_ports = {web_, portal_, free_port()};
    ASSERT_TRUE(web_server_start_options(
        {{"listening_ports", strfmt("127.0.0.1:%d,127.0.0.1:%d", web_, portal_)},
         {"num_threads", "4"},
         {"document_root", (dir_ / "www").string()}}));
  }
  static void TearDownTestSuite() {
    web_server_stop();
    delete cloud_;
    delete runner_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    g_hotspot_running = 1;
    runner_->clear();
  }
  static std::string json_reply(const std::string& body) {
    return kJsonHead + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(portal_api, the_configuration_and_the_login_state_need_no_key) {
  const std::string config = get(kHeld, portal_, "/api_get_config");
  ASSERT_EQ(config.rfind(kJsonHead, 0), 0u) << config;
  const std::string body = body_of(config);
  EXPECT_EQ(config, json_reply(body));
  EXPECT_EQ(body.rfind("{\n  \"Success\": true,\n  \"Response\": {\n    \"Id\": \"1\",\n", 0), 0u)
      << body;
  EXPECT_NE(body.find("\"AdvertUrlItems\": [\n      {\n        \"AdvertUrl\": \""), std::string::npos);
  EXPECT_EQ(get(kAdmitted, portal_, "/api_get_config"), config);

  EXPECT_EQ(get(kHeld, portal_, "/api_get_logged"),
            json_reply("{\n  \"Success\": true,\n  \"Response\": {\n        \"IsLogged\": false,\n"
                       "        \"Ip\": \"127.0.0.20\",\n        \"Mac\": \"AA-BB-CC-DD-EE-20\"\n"
                       "  }\n}"));
  EXPECT_EQ(get(kAdmitted, portal_, "/api_get_logged"),
            json_reply("{\n  \"Success\": true,\n  \"Response\": {\n        \"IsLogged\": true,\n"
                       "        \"Ip\": \"127.0.0.21\",\n        \"Mac\": \"AA-BB-CC-DD-EE-21\"\n"
                       "  }\n}"));
}

TEST_F(portal_api, a_wrong_or_missing_key_changes_nothing) {
  const std::string long_key = "SECRET-KEY: " + std::string(kDefaultPortalApiKey) +
                               std::string(40, 'a') + "\r\n";
  for (const std::string& headers :
       {std::string(), std::string("SECRET-KEY: nokey\r\n"), long_key,
        std::string("SECRET-KEY: ") + std::string(kDefaultPortalApiKey).substr(1) + "\r\n"}) {
    SCOPED_TRACE(headers);
    const std::size_t cloud_requests = cloud_->requests().size();
    EXPECT_EQ(get(kHeld, portal_, "/api_is_https", headers),
              "HTTP/1.0 200 OK \r\nContent-Type: application/json \r\n\r\n{\"success\": false}");
    EXPECT_EQ(get(kHeld, portal_, "/api_get_ad?age=3", headers), kNotAuthorized);
    EXPECT_EQ(get(kHeld, portal_, "/api_new_user?username=a&password=b", headers), kNotAuthorized);
    EXPECT_EQ(get(kAdmitted, portal_, "/api_speed_limit?limit_speed=1", headers), kNotAuthorized);
    EXPECT_EQ(cloud_->requests().size(), cloud_requests);
    EXPECT_TRUE(runner_->commands().empty());
  }
}

TEST_F(portal_api, the_https_question_gives_the_clients_mac_and_traces_without_the_key) {
  log_capture log;
  EXPECT_EQ(get(kHeld, portal_, "/api_is_https", "secret-key: " + std::string(kDefaultPortalApiKey) + "\r\n"),
            json_reply("{\"https\":1,\"mac\":\"aa:bb:cc:dd:ee:20\"}"));
  std::vector<std::string> traced;
  for (const auto& [priority, text] : log.lines())
    if (text.rfind("WVWVWVW: 0: ", 0) == 0) traced.push_back(text.substr(12));
  EXPECT_EQ(traced, (std::vector<std::string>{
                        "request_info->uri: /api_is_https", "mac: aa:bb:cc:dd:ee:20",
                        "tmpl_json: {\"https\":1,\"mac\":\"%s\"}",
                        "json: {\"https\":1,\"mac\":\"aa:bb:cc:dd:ee:20\"}", "POSLATO"}));
  for (const auto& [priority, text] : log.lines())
    EXPECT_EQ(text.find(kDefaultPortalApiKey), std::string::npos) << text;
}

TEST_F(portal_api, the_cloud_questions_are_relayed_with_the_values_as_data) {
  EXPECT_EQ(get(kHeld, portal_, "/api_get_ad?age=25", "Host: a\r\n" + kKey),
            json_reply("{\"Success\":true,\"Ad\":\"x\"}"));
  auto requests = cloud_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")),
            "GET /ad?hotspotMAC=02-00-00-AA-BB-CC&userMAC=AA-BB-CC-DD-EE-20&age=25&gender=0"
            "&showConnect=1&api_key=CLOUDKEY HTTP/1.1");

  const std::string form = "username=u%26v;w&password=p%27q&customField3=third";
  EXPECT_EQ(exchange(kHeld, portal_,
                     "POST /api_new_user HTTP/1.1\r\nHost: a\r\n" + kKey +
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form),
            json_reply("{\"Success\":true,\"Ad\":\"x\"}"));
  requests = cloud_->requests();
  const std::string line = requests.back().substr(0, requests.back().find("\r\n"));
  EXPECT_NE(line.find("?userType=1&username=u%26v%3Bw&password=p%27q&mac=&internetPlanId=1&"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("&customField1=&customField2=&customField3=third&api_key=CLOUDKEY "),
            std::string::npos)
      << line;

  // Without a password the account gets two fresh GUIDs.
  get(kHeld, portal_, "/api_new_user?username=only", "Host: a\r\n" + kKey);
  requests = cloud_->requests();
  const std::regex guids("username=[0-9a-f-]{36}&password=[0-9a-f-]{36}&");
  EXPECT_TRUE(std::regex_search(requests.back(), guids)) << requests.back();
}

TEST_F(portal_api, a_client_throttles_and_releases_only_itself) {
  EXPECT_EQ(get(kAdmitted, portal_, "/api_speed_limit?limit_speed=1", "Host: a\r\n" + kKey),
            json_reply("{\"Success\":true}"));
  EXPECT_EQ(runner_->commands(),
            (std::vector<std::string>{
                "tc filter del dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
                "127.0.0.21 police rate 2048kbit burst 384kbit drop flowid ffff:0x4269",
                "tc filter del dev br-lan parent 1:0 protocol ip  prio 1 u32 match ip dst "
                "127.0.0.21 flowid 1:0xb",
                "tc class del dev br-lan parent 1:0 classid 1:0xb htb rate 4096kbit ceil 4096kbit",
                "tc class add dev br-lan parent 1:0 classid 1:0xb htb rate 512kbit ceil 512kbit",
                "tc filter add dev br-lan parent 1:0 protocol ip  prio 1 u32 match ip dst "
                "127.0.0.21 flowid 1:0xb",
                "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
                "127.0.0.21 police rate 512kbit burst 96kbit drop flowid ffff:0x4269"}));
  runner_->clear();
  EXPECT_EQ(get(kAdmitted, portal_, "/api_speed_limit?ip=127.0.0.21&limit_speed=0", "Host: a\r\n" + kKey),
            json_reply("{\"Success\":true}"));
  const auto release = runner_->commands();
  ASSERT_EQ(release.size(), 6u);
  EXPECT_NE(release[3].find("htb rate 4096kbit ceil 4096kbit"), std::string::npos);
  EXPECT_NE(release[5].find("police rate 2048kbit burst 384kbit"), std::string::npos);

  runner_->clear();
  EXPECT_EQ(get(kAdmitted, portal_, "/api_speed_limit?ip=127.0.0.22&limit_speed=1", "Host: a\r\n" + kKey),
            json_reply("{\"Success\":false}"));
  EXPECT_EQ(get(kHeld, portal_, "/api_speed_limit?limit_speed=1", "Host: a\r\n" + kKey),
            json_reply("{\"Success\":false}"));
  EXPECT_TRUE(runner_->commands().empty());
}

TEST_F(portal_api, with_the_hotspot_stopped_all_but_the_configuration_are_answered) {
  g_hotspot_running = 0;
  EXPECT_EQ(head_of(get(kHeld, web_, "/api_get_logged")).rfind(kJsonHead, 0), 0u);
  EXPECT_EQ(head_of(get(kHeld, portal_, "/api_is_https", "Host: a\r\n" + kKey)).rfind(kJsonHead, 0), 0u);
  EXPECT_EQ(get(kHeld, portal_, "/api_get_config").rfind("HTTP/1.0 404 Not Found", 0), 0u);
}

}  // namespace
