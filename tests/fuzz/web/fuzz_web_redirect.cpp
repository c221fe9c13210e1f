// Fuzz target: the redirect page with a client-chosen Host text. The head must stay one header
// per line and Content-Length must be the body's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/web_internal.h"

// Builds the page from fixed inputs plus a fuzzed host, with scheme and TLS class derived from the
// input size, and checks the raw response text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redirect_inputs in;
  in.login_url = "http://login.varnholt.net/login";
  in.identity = "02-00-00-AA-BB-CC";
  in.interface_name = "br-lan";
  in.mac = "aa:bb:cc:dd:ee:ff";
  in.client_address = "10.200.0.10";
  in.host.assign(reinterpret_cast<const char*>(data), size < kHostMaxChars ? size : kHostMaxChars);
  in.login_only_host = "10.200.0.1";
  in.scheme = size % 2 ? "https" : "http";
  in.tls_class = size % 3 == 0;
  const std::string page = compose_redirect_page(in);
  const std::size_t end = page.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  // Keeps the line end of the last header, so each header line counts once.
  const std::string head = page.substr(0, end + 2);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) std::abort();
    if (head[i] == '\n') ++lines;
  }
  // A line break carried over from the host text would raise this count.
  if (lines != 8) std::abort();
  // The 4 is the blank-line separator: a 500-byte page with end at 296 has a 200-byte body.
  const std::string length = "Content-Length: " + std::to_string(page.size() - end - 4) + "\r\n";
  if (head.find(length) == std::string::npos) std::abort();
  return 0;
}
