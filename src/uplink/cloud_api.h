// Requests to the cloud API, the service that keeps the hotspot's users, adverts and internet
// plans. The answers are passed on as the cloud wrote them; only the first line is taken for
// sign-ups and adverts.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* kCloudFailureAnswer = "{\"Success\":false}";
inline constexpr long kCloudConnectTimeoutS = 5;
// A cloud that accepts the connection and then stalls must not hold a web worker for long.
inline constexpr long kCloudTotalTimeoutS = 10;
inline constexpr std::size_t kCloudLineMaxChars = 1535;
// The internet-plan list is kept whole up to this size; the rest is dropped.
inline constexpr std::size_t kCloudBodyMaxBytes = 256 * 1024;

// The values a client gives when it signs up on the login page.
struct cloud_user {
  std::string username;
  std::string password;
  std::string mac;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string mobile;
  std::string contact_permission;
  std::string gender;
  std::string birthday;
  std::string custom_field1;
  std::string custom_field2;
  std::string custom_field3;
};

// "/user/new": the first line of the cloud's answer, or kCloudFailureAnswer.
std::string cloud_create_user(const std::string& api_key, const cloud_user& user,
                              const std::string& internet_plan, const std::string& api_url);
// "/ad": the first line of the cloud's answer, or kCloudFailureAnswer.
std::string cloud_get_ad(const std::string& api_key, const std::string& gateway_identity,
                         const std::string& client_mac, const std::string& age,
                         const std::string& gender, int show_connect, const std::string& api_url);
// "/internetplan": the whole answer with its line feeds, or kCloudFailureAnswer.
std::string cloud_get_internet_plans(const std::string& api_key, const std::string& api_url);

struct cloud_request_limits {
  long connect_timeout_s = kCloudConnectTimeoutS;
  long total_timeout_s = kCloudTotalTimeoutS;
};
// One GET of `url` with the headers "Accept: application/json" and "ApiKey: KEY". With
// first_line_only the answer is the body's first line (cut to kCloudLineMaxChars), else the
// body (cut to kCloudBodyMaxBytes). kCloudFailureAnswer when the request fails, times out, or
// yields nothing; a body sent with an error status is an answer like any other.
std::string cloud_request(const std::string& url, const std::string& api_key, bool first_line_only,
                          const cloud_request_limits& limits = {});
