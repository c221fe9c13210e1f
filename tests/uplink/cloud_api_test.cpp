// The cloud calls against a small HTTP server of the test on loopback that records each request
// and answers as the cloud would, or not at all.
#include "uplink/cloud_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_http_server.h"

namespace {

std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(cloud_api, a_sign_up_carries_every_value_percent_encoded_and_the_key_in_a_header) {
  fake_http_server cloud(http_reply("{\"Success\":true,\"Id\":7}\n"));
  cloud_user user{.username = "a&b c'd;e", .password = "p\"w$(reboot)", .mac = "AA-BB-CC-DD-EE-01",
                  .first_name = "Zoë", .last_name = "L", .email = "z@x.test", .mobile = "+4917",
                  .contact_permission = "1", .gender = "f", .birthday = "2000-01-02",
                  .custom_field1 = "x=y", .custom_field2 = "", .custom_field3 = "%"};
  EXPECT_EQ(cloud_create_user("KEY-1", user, "plan 9", cloud.url()), "{\"Success\":true,\"Id\":7}");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(request_line(requests[0]),
            "GET /user/new?userType=1&username=a%26b%20c%27d%3Be&password=p%22w%24%28reboot%29"
            "&mac=AA-BB-CC-DD-EE-01&internetPlanId=plan%209&firstName=Zo%C3%AB&lastName=L"
            "&email=z%40x.test&mobile=%2B4917&contactPermission=1&gender=f&birthday=2000-01-02"
            "&customField1=x%3Dy&customField2=&customField3=%25&api_key=KEY-1 HTTP/1.1");
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nApiKey: KEY-1\r\n"), std::string::npos);
}

TEST(cloud_api, an_advert_request_has_its_keys_in_order) {
  fake_http_server cloud(http_reply("{\"Ad\":1}"));
  EXPECT_EQ(cloud_get_ad("K", "00-11-22-33-44-55", "AA-BB", "0", "m", 1, cloud.url()), "{\"Ad\":1}");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(request_line(cloud.requests()[0]),
            "GET /ad?hotspotMAC=00-11-22-33-44-55&userMAC=AA-BB&age=0&gender=m&showConnect=1"
            "&api_key=K HTTP/1.1");
}

TEST(cloud_api, answers_are_passed_on_as_the_cloud_wrote_them) {
  struct answer_case {
    const char* name;
    std::string reply;
    std::string line_answer;  // sign-up and advert
    std::string plans_answer;
  };
  const std::string long_line(5000, 'x');
  const std::string huge(300 * 1024, 'y');
  const answer_case cases[] = {
      {"several lines", http_reply("{\"a\":1}\r\n{\"b\":2}\n"), "{\"a\":1}", "{\"a\":1}\r\n{\"b\":2}\n"},
      {"not JSON", http_reply("<html>down</html>"), "<html>down</html>", "<html>down</html>"},
      {"error status", http_reply("{\"Error\":\"no\"}", "500 Internal Server Error"),
       "{\"Error\":\"no\"}", "{\"Error\":\"no\"}"},
      {"empty body", http_reply(""), kCloudFailureAnswer, kCloudFailureAnswer},
      {"empty first line", http_reply("\n{\"a\":1}"), kCloudFailureAnswer, "\n{\"a\":1}"},
      {"long line", http_reply(long_line + "\n"), std::string(kCloudLineMaxChars, 'x'),
       long_line + "\n"},
      {"huge body", http_reply(huge), std::string(kCloudLineMaxChars, 'y'),
       std::string(kCloudBodyMaxBytes, 'y')},
      {"not HTTP", "garbage\r\n\r\n", kCloudFailureAnswer, kCloudFailureAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_http_server cloud(c.reply);
    EXPECT_EQ(cloud_get_ad("K", "G", "M", "0", "0", 0, cloud.url()), c.line_answer);
    EXPECT_EQ(cloud_create_user("K", cloud_user{}, "1", cloud.url()), c.line_answer);
    EXPECT_EQ(cloud_get_internet_plans("K", cloud.url()), c.plans_answer);
  }
}

TEST(cloud_api, a_cloud_that_cannot_be_asked_gives_the_failure_answer) {
  fake_http_server silent("");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cloud_request(silent.url() + "/ad", "K", true, {.connect_timeout_s = 1, .total_timeout_s = 1}),
            kCloudFailureAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  EXPECT_EQ(cloud_get_internet_plans("K", "http://127.0.0.1:1"), kCloudFailureAnswer);
  EXPECT_EQ(cloud_get_ad("K", "G", "M", "0", "0", 0, "ftp://127.0.0.1"), kCloudFailureAnswer);
  EXPECT_EQ(cloud_get_ad("K", "G", "M", "0", "0", 0, ""), kCloudFailureAnswer);

  fake_http_server cloud(http_reply("{}"));
  EXPECT_EQ(cloud_get_internet_plans("K\r\nX-Evil: 1", cloud.url()), kCloudFailureAnswer);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
