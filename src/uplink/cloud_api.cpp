// The cloud API's three requests, made with libcurl: no shell between the daemon and the
// request, every query value percent-encoded.
#include "uplink/cloud_api.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strutil.h"

namespace {

using query = std::vector<std::pair<const char*, std::string_view>>;

std::string request_url(const std::string& api_url, const char* path, const query& fields) {
  std::string url = api_url + path;
  char separator = '?';
  for (const auto& [key, value] : fields) {
    url += separator;
    url += key;
    url += '=';
    url += url_encode(value);
    separator = '&';
  }
  return url;
}

struct body_sink {
  std::string text;
  std::size_t max_bytes;
  bool first_line_only;
  bool complete = false;  // enough was read: the transfer is ended on purpose
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<body_sink*>(user);
  const std::string_view piece(data, size * count);
  std::string_view kept = piece;
  if (sink.first_line_only) {
    const std::size_t end = piece.find('\n');
    if (end != std::string_view::npos) {
      kept = piece.substr(0, end);
      sink.complete = true;
    }
  }
  const std::size_t room = sink.max_bytes - sink.text.size();
  if (kept.size() >= room) {
    kept = kept.substr(0, room);
    sink.complete = true;
  }
  sink.text.append(kept);
  return sink.complete ? 0 : piece.size();  // 0 ends the transfer
}

struct curl_handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~curl_handle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string cloud_request(const std::string& url, const std::string& api_key, bool first_line_only,
                          const cloud_request_limits& limits) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The key goes into a header line: a line break in it would add a header of its own.
  if (api_key.find_first_of("\r\n") != std::string::npos) return kCloudFailureAnswer;

  curl_handle h;
  if (!h.curl) return kCloudFailureAnswer;
  h.headers = curl_slist_append(h.headers, "Accept: application/json");
  h.headers = curl_slist_append(h.headers, ("ApiKey: " + api_key).c_str());
  body_sink sink{.text = {},
                 .max_bytes = first_line_only ? kCloudLineMaxChars : kCloudBodyMaxBytes,
                 .first_line_only = first_line_only};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT, limits.total_timeout_s);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: worker threads
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode result = curl_easy_perform(h.curl);
  const bool ok = result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.complete);
  if (!ok) return kCloudFailureAnswer;
  if (first_line_only && !sink.text.empty() && sink.text.back() == '\r') sink.text.pop_back();
  if (sink.text.empty()) return kCloudFailureAnswer;
  return sink.text;
}

std::string cloud_create_user(const std::string& api_key, const cloud_user& user,
                              const std::string& internet_plan, const std::string& api_url) {
  const query fields = {{"userType", "1"},
                        {"username", user.username},
                        {"password", user.password},
                        {"mac", user.mac},
                        {"internetPlanId", internet_plan},
                        {"firstName", user.first_name},
                        {"lastName", user.last_name},
                        {"email", user.email},
                        {"mobile", user.mobile},
                        {"contactPermission", user.contact_permission},
                        {"gender", user.gender},
                        {"birthday", user.birthday},
                        {"customField1", user.custom_field1},
                        {"customField2", user.custom_field2},
                        {"customField3", user.custom_field3},
                        {"api_key", api_key}};
  return cloud_request(request_url(api_url, "/user/new", fields), api_key, true);
}

std::string cloud_get_ad(const std::string& api_key, const std::string& gateway_identity,
                         const std::string& client_mac, const std::string& age,
                         const std::string& gender, int show_connect, const std::string& api_url) {
  const std::string show = std::to_string(show_connect);
  const query fields = {{"hotspotMAC", gateway_identity}, {"userMAC", client_mac}, {"age", age},
                        {"gender", gender},               {"showConnect", show}, {"api_key", api_key}};
  return cloud_request(request_url(api_url, "/ad", fields), api_key, true);
}

std::string cloud_get_internet_plans(const std::string& api_key, const std::string& api_url) {
  return cloud_request(request_url(api_url, "/internetplan", {{"api_key", api_key}}), api_key,
                       false);
}
