// Access-Request round trips through the gateway's RADIUS client against a RADIUS server:
// requests per second with up to 256 outstanding (the whole queue), and the latency of one
// request at a time. Driven by bench/radius_bench.sh, which puts radclient beside it.
//
//   radius_bench SERVER SECRET USER PASSWORD [REQUESTS]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "radius/radius.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<clock_type::time_point> g_sent;
std::vector<clock_type::time_point> g_answered;
std::vector<std::atomic<int>>* g_done = nullptr;
std::atomic<int> g_rejects{0};
std::atomic<int> g_lost{0};

// The cookie carries the request's number.
int record_answer(radius_client*, const radius_packet* reply, const radius_packet&,
                  std::uintptr_t cookie) {
  if (reply == nullptr) {
    ++g_lost;
    g_answered[cookie] = clock_type::now();
    (*g_done)[cookie].store(1, std::memory_order_release);
    return 0;
  }
  if ((*reply)[0] != kRadiusAccessAccept) ++g_rejects;
  g_answered[cookie] = clock_type::now();
  (*g_done)[cookie].store(1, std::memory_order_release);
  return 1;
}

bool send_one(radius_client* client, const std::string& user, const std::string& password,
              std::size_t index) {
  radius_packet p{};
  if (radius_default_pack(client, p, kRadiusAccessRequest) != 0) return false;
  radius_add_attr(client, p, kAttrUserName, 0, 0, 0, user.data(),
                  static_cast<std::uint16_t>(user.size()));
  radius_add_attr(client, p, kAttrUserPassword, 0, 0, 0, password.data(),
                  static_cast<std::uint16_t>(password.size()));
  radius_add_attr(client, p, kAttrNasPortType, 0, 0, kNasPortTypeWireless, nullptr, 0);
  g_sent[index] = clock_type::now();
  return radius_send_request(client, p, index) == 0;
}

// A request without an answer for a second is flushed like the timer would; its callback
// then counts it as lost.
void wait_done(radius_client* client, std::size_t index) {
  auto deadline = clock_type::now() + std::chrono::seconds(1);
  while (!(*g_done)[index].load(std::memory_order_acquire)) {
    if (clock_type::now() > deadline) {
      radius_timeout1(client);
      deadline = clock_type::now() + std::chrono::seconds(1);
    }
    std::this_thread::yield();
  }
}

struct figures {
  double seconds = 0;
  double median_ms = 0;
  double p99_ms = 0;
};

// Requests [first, first + count) with at most `window` outstanding. Request i waits for
// request i - window: its queue slot is the one i takes.
figures run(radius_client* client, const std::string& user, const std::string& password,
            std::size_t first, std::size_t count, std::size_t window) {
  const auto start = clock_type::now();
  for (std::size_t i = first; i < first + count; ++i) {
    if (i >= first + window) wait_done(client, i - window);
    if (!send_one(client, user, password, i)) {
      std::fprintf(stderr, "request %zu could not be sent\n", i);
      std::exit(1);
    }
  }
  for (std::size_t i = first; i < first + count; ++i) wait_done(client, i);
  figures f;
  f.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::vector<double> ms;
  for (std::size_t i = first; i < first + count; ++i)
    ms.push_back(std::chrono::duration<double, std::milli>(g_answered[i] - g_sent[i]).count());
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

void no_log(int, const std::string&) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: radius_bench SERVER SECRET USER PASSWORD [REQUESTS]\n");
    return 2;
  }
  const std::string user = argv[3];
  const std::string password = argv[4];
  const std::size_t requests = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 20000;
  const std::size_t sequential = std::min<std::size_t>(requests / 10, 2000);
  set_log_sink(no_log);

  radius_client* client = nullptr;
  if (radius_create(&client, INADDR_ANY, 0) != 0) return 1;
  radius_configure(client, inet_addr(argv[1]), 0, 1812, 1813, argv[2]);
  radius_set_auth_reply_cb(client, record_answer);
  // 256 answers can arrive back to back.
  const int buffer = 4 << 20;
  setsockopt(radius_socket_fd(client), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  const std::size_t total = requests + sequential;
  g_sent.resize(total);
  g_answered.resize(total);
  std::vector<std::atomic<int>> done(total);
  g_done = &done;

  std::atomic<bool> stop{false};
  std::thread listener([&] {
    pollfd p{radius_socket_fd(client), POLLIN, 0};
    while (!stop)
      if (poll(&p, 1, 100) == 1) radius_ind(client);
  });

  const figures window = run(client, user, password, 0, requests, kRadiusQueueSlots);
  const figures one = run(client, user, password, requests, sequential, 1);
  stop = true;
  listener.join();

  std::printf(
      "gateway client, 256 outstanding: %zu requests in %.3f s = %.0f requests/s, "
      "latency median %.3f ms, p99 %.3f ms\n",
      requests, window.seconds, requests / window.seconds, window.median_ms, window.p99_ms);
  std::printf(
      "gateway client, 1 outstanding:   %zu requests in %.3f s = %.0f requests/s, "
      "latency median %.3f ms, p99 %.3f ms\n",
      sequential, one.seconds, sequential / one.seconds, one.median_ms, one.p99_ms);
  if (g_rejects) std::printf("(%d answers were not Access-Accept)\n", g_rejects.load());
  if (g_lost) std::printf("(%d requests were lost and flushed)\n", g_lost.load());
  radius_destroy(client);
  return 0;
}
