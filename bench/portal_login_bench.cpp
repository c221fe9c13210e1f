// Login latency: one portal login per client address, from sending the request to the end of
// the answer (the gateway admits the client before it closes the connection). Run in the
// sandbox's client namespace: portal_login_bench COUNT USER PASSWORD [GATEWAY PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The n-th client address of the sandbox (10.200.0.10 on).
std::string client_address(int n) {
  const int k = n + 10;
  return "10.200." + std::to_string(k / 256) + "." + std::to_string(k % 256);
}

// Sends the request from `source` and reads the answer to its end; empty on failure.
std::string exchange(const std::string& source, const char* gateway, int port,
                     const std::string& request) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, gateway, &to.sin_addr);
  std::string reply;
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(s);
  return reply;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: portal_login_bench COUNT USER PASSWORD [GATEWAY PORT]\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const char* gateway = argc > 4 ? argv[4] : "10.200.0.1";
  const int port = argc > 5 ? std::atoi(argv[5]) : 8081;
  const std::string request =
      std::string("GET /linkloginonly?username=") + argv[2] + "&password=" + argv[3] +
      "&dst=http%3A%2F%2F192.0.2.80%2F HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n";
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = exchange(client_address(i), gateway, port, request);
    const auto end = std::chrono::steady_clock::now();
    if (reply.rfind("HTTP/1.0 200 OK ", 0) != 0 ||
        reply.find("<td>Account</td>") == std::string::npos) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (ms.empty()) {
    std::printf("portal login: no successful login of %d\n", count);
    return 1;
  }
  std::printf(
      "portal login to admitted client: %zu logins, median %.1f ms, p99 %.1f ms, failed %d\n",
      ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), failed);
  return failed == 0 ? 0 : 1;
}
