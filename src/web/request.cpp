// Request values: form and query variables, the body, and writing replies in pieces.
#include <civetweb.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/runner.h"
#include "core/strutil.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// %xx and "+" decoded; a bad escape stays as written; a decoded NUL ends the text.
std::string url_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < encoded.size()) {
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (c == '\0') break;
    out += c;
  }
  return out;
}

}  // namespace

std::string form_var(std::string_view text, std::string_view name, std::size_t size) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || !equal_no_case(pair.substr(0, eq), name)) continue;
    const std::string_view value = pair.substr(eq + 1);
    if (value.size() >= size) return {};
    return url_decode(value);
  }
  return {};
}

std::string get_query_var(const mg_request_info* info, std::string_view name, std::size_t size) {
  if (!info || !info->query_string) return {};
  return form_var(info->query_string, name, size);
}

std::optional<std::string> request_var_text(const web_request& req) {
  if (req.method == "GET") {
    if (!req.info->query_string) return std::nullopt;
    return std::string(req.info->query_string);
  }
  const char* length_text = mg_get_header(req.conn, "Content-Length");
  if (!length_text || !*length_text || !is_all_digits(length_text)) return std::nullopt;
  errno = 0;
  const long long length = std::strtoll(length_text, nullptr, 10);
  if (errno != 0 || length < 0 || length > kFormBodyMaxBytes) return std::nullopt;
  std::string body(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  // Each read waits up to the request time-out; a body sent a little at a time must not hold
  // the worker longer than that in all.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWebRequestTimeoutMs);
  while (got < body.size()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    const int n = mg_read(req.conn, body.data() + got, body.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return body;
}

void write_reply(mg_connection* conn, std::string_view text) {
  // The library's write has no length limit (its formatted write has) and sends it all.
  if (!text.empty()) mg_write(conn, text.data(), text.size());
}

void send_404(mg_connection* conn) {
  static constexpr std::string_view kPage =
      "HTTP/1.0 404 Not Found \r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "\r\n"
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Error 404 Not Found</title>\n"
      "<style>@media screen and (max-width: 280px) { body { width: 95%; font-size: 90%; } }"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<h2>HTTP ERROR: 404</h2>\n"
      "</body>\n"
      "</html>\n";
  write_reply(conn, kPage);
}

void send_short_reply(mg_connection* conn, std::string_view text) {
  std::string reply = strfmt(
      "HTTP/1.1 200 OK \r\nContent-Type: text/html\r\nConnection: close\r\n"
      "Content-Length: %zu\r\n\r\n",
      text.size());
  reply += text;
  write_reply(conn, reply);
}
