// Load on the portal from the sandbox's client namespace, for the capacity test and the
// benchmark. Each mode binds its connections to the given client addresses.
//
//   portal_load hold MODE COUNT SOURCE HOST PORT SECONDS
//       keeps COUNT connections from SOURCE open for SECONDS, opening again those that end.
//       MODE: idle (sends nothing), slow (request headers one byte a second), post (headers of
//       a login POST that declares a large body, then nothing). SOURCE may be a list joined by
//       commas: COUNT connections from each.
//   portal_load probe COUNT INTERVAL_MS SOURCE HOST PORT
//       COUNT requests one after the other, INTERVAL_MS apart; prints the latencies of the
//       redirects ("probes: COUNT answered N p50 X ms p99 Y ms max Z ms") and fails when one
//       is not a redirect.
//   portal_load login SOURCE HOST PORT USER PASSWORD
//       one login; prints its time and fails unless it is the success page.
//   portal_load flood RATE SECONDS HOST PORT USER PASSWORD SOURCE...
//       RATE logins a second in all, spread over the sources, each on a new connection, for
//       SECONDS; answers are read but never waited for. Prints what came back.
//   portal_load datagrams COUNT SOURCE HOST PORT
//       COUNT UDP datagrams of 100 bytes from SOURCE, as fast as they go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kAnswerWaitMs = 20000;
constexpr const char* kRedirectStatus = " 302 ";  // in the status line; nginx's too
constexpr const char* kSuccessStatus = "HTTP/1.0 200 OK ";

sockaddr_in address_of(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// A non-blocking TCP socket from `source`, connecting to `to`; -1 on failure.
int start_connect(const char* source, const sockaddr_in& to) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const sockaddr_in from = address_of(source, 0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    close(s);
    return -1;
  }
  return s;
}

// Sends the request from `source` and reads the answer to its end (blocking); empty on failure.
std::string exchange(const char* source, const sockaddr_in& to, const std::string& request) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = address_of(source, 0);
  std::string reply;
  if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, kAnswerWaitMs) > 0) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(s);
  return reply;
}

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string login_request(const char* user, const char* password) {
  return std::string("GET /linkloginonly?username=") + user + "&password=" + password +
         "&dst=http%3A%2F%2F192.0.2.80%2F HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n";
}

// ---- hold ----

std::string hold_text(const std::string& mode) {
  if (mode == "slow") return "GET / HTTP/1.1\r\nHost: 192.0.2.80\r\nUser-Agent: slow\r\n\r\n";
  if (mode == "post")
    return "POST /linkloginonly HTTP/1.1\r\nHost: 10.200.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000\r\n\r\n";
  return "";
}

int hold(const std::string& mode, int count, const std::string& sources, const sockaddr_in& to,
         int seconds) {
  const std::string text = hold_text(mode);
  const bool drip = mode == "slow";
  struct held {
    std::string source;
    int fd = -1;
    std::size_t sent = 0;
  };
  std::vector<held> conns;
  for (std::size_t at = 0; at <= sources.size();) {
    const std::size_t comma = std::min(sources.find(',', at), sources.size());
    for (int i = 0; i < count; ++i) conns.push_back({sources.substr(at, comma - at)});
    at = comma + 1;
  }
  const auto end = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < end) {
    for (auto& c : conns) {
      if (c.fd >= 0) {
        // Ended by the server (or refused): open it again.
        char b;
        const ssize_t n = recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (n == 0 || error != 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) {
          close(c.fd);
          c.fd = -1;
        }
      }
      if (c.fd < 0) {
        c.fd = start_connect(c.source.c_str(), to);
        c.sent = 0;
        continue;
      }
      if (c.sent < text.size()) {
        const std::size_t piece = drip ? 1 : text.size() - c.sent;
        const ssize_t n = send(c.fd, text.data() + c.sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  return 0;
}

// ---- probe and login ----

int probe(int count, int interval_ms, const char* source, const sockaddr_in& to) {
  const std::string request = "GET /generate_204 HTTP/1.1\r\nHost: 192.0.2.80\r\n\r\n";
  std::vector<double> ms;
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = clock_type::now();
    const std::string reply = exchange(source, to, request);
    const double took = ms_since(start);
    if (reply.substr(0, reply.find('\r')).find(kRedirectStatus) != std::string::npos)
      ms.push_back(took);
    else
      ++wrong;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  std::printf("probes: %d answered %zu p50 %.1f ms p99 %.1f ms max %.1f ms\n", count, ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  return wrong == 0 ? 0 : 1;
}

int login(const char* source, const sockaddr_in& to, const char* user, const char* password) {
  const auto start = clock_type::now();
  const std::string reply = exchange(source, to, login_request(user, password));
  const double took = ms_since(start);
  const bool ok =
      reply.rfind(kSuccessStatus, 0) == 0 && reply.find("<td>Account</td>") != std::string::npos;
  std::printf("login: %s in %.1f ms\n", ok ? "admitted" : "failed", took);
  if (!ok) std::printf("%.300s\n", reply.c_str());
  return ok ? 0 : 1;
}

// ---- flood ----

int flood(int rate, int seconds, const sockaddr_in& to, const char* user, const char* password,
          const std::vector<const char*>& sources) {
  const std::string request = login_request(user, password);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct pending {
    std::size_t sent = 0;
    std::string reply;
  };
  std::map<int, pending> open;
  std::map<std::string, int> answers;
  int started = 0, unconnected = 0;
  const auto begin = clock_type::now();
  const auto end = begin + std::chrono::seconds(seconds);
  auto finish = [&](int fd) {
    const std::string& r = open[fd].reply;
    std::string kind = "no answer";
    if (r.find("Radius Error") != std::string::npos)
      kind = "Radius Error";
    else if (r.find("&error=Wrong username") != std::string::npos)
      kind = "rejected";
    else if (!r.empty())
      kind = r.substr(0, r.find('\r'));
    ++answers[kind];
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    open.erase(fd);
  };
  while (clock_type::now() < end) {
    const double elapsed_s = std::chrono::duration<double>(clock_type::now() - begin).count();
    while (started < static_cast<int>(elapsed_s * rate)) {
      const int fd = start_connect(sources[static_cast<std::size_t>(started) % sources.size()], to);
      ++started;
      if (fd < 0) {
        ++unconnected;
        continue;
      }
      epoll_event e{};
      e.events = EPOLLOUT | EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      open[fd];
    }
    epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      pending& p = open[fd];
      if ((events[i].events & EPOLLOUT) && p.sent < request.size()) {
        const ssize_t w =
            send(fd, request.data() + p.sent, request.size() - p.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) p.sent += static_cast<std::size_t>(w);
        if (p.sent == request.size()) {
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        char buf[4096];
        const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
          p.reply.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || errno != EAGAIN)
          finish(fd);
      }
    }
  }
  const int left = static_cast<int>(open.size());
  for (auto& [fd, p] : open) close(fd);
  close(ep);
  std::printf("flood: %d logins started in %d s, %d not connected, %d left open", started, seconds,
              unconnected, left);
  for (const auto& [kind, n] : answers) std::printf(", %d %s", n, kind.c_str());
  std::printf("\n");
  return 0;
}

int datagrams(long count, const char* source, const sockaddr_in& to) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = address_of(source, 0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return 1;
  // A Disconnect-Request's head and a length that fits it.
  unsigned char packet[100] = {40, 1, 0, 100};
  long sent = 0;
  const auto start = clock_type::now();
  for (long i = 0; i < count; ++i)
    sent +=
        sendto(s, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
  close(s);
  std::printf("datagrams: %ld sent in %.1f s\n", sent, ms_since(start) / 1000);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: portal_load hold MODE COUNT SOURCE HOST PORT SECONDS\n"
               "       portal_load probe COUNT INTERVAL_MS SOURCE HOST PORT\n"
               "       portal_load login SOURCE HOST PORT USER PASSWORD\n"
               "       portal_load flood RATE SECONDS HOST PORT USER PASSWORD SOURCE...\n"
               "       portal_load datagrams COUNT SOURCE HOST PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "hold")
    return hold(a[1], std::atoi(argv[3]), a[3], address_of(argv[5], std::atoi(argv[6])),
                std::atoi(argv[7]));
  if (a.size() == 6 && a[0] == "probe")
    return probe(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                 address_of(argv[5], std::atoi(argv[6])));
  if (a.size() == 6 && a[0] == "login")
    return login(argv[2], address_of(argv[3], std::atoi(argv[4])), argv[5], argv[6]);
  if (a.size() >= 8 && a[0] == "flood")
    return flood(std::atoi(argv[2]), std::atoi(argv[3]), address_of(argv[4], std::atoi(argv[5])),
                 argv[6], argv[7], std::vector<const char*>(argv + 8, argv + argc));
  if (a.size() == 5 && a[0] == "datagrams")
    return datagrams(std::atol(argv[2]), argv[3], address_of(argv[4], std::atoi(argv[5])));
  return usage();
}
