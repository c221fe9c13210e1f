// Logins and accounting requests through the gateway's RADIUS client on a lossy link: driven by
// bench/radius_loss_bench.sh, which sets the loss and puts radclient beside it.
//
//   radius_loss_bench SERVER SECRET USER PASSWORD LOGINS ACCOUNTING
//
// A login is one Access-Request sent again each second while its login waits (7.75 s), as the
// portal does, 8 of them at once. Accounting is Starts with 128 outstanding, sent again by
// radius_retransmit on the queue's back-off until each is answered.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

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
using namespace std::chrono_literals;

std::vector<std::atomic<int>>* g_answers = nullptr;  // 1 accepted or answered, 2 rejected
std::atomic<std::size_t> g_answered{0};

// The cookie carries the request's number plus one.
int record_answer(radius_client*, const radius_packet* reply, const radius_packet&,
                  std::uintptr_t cookie) {
  if (reply == nullptr || cookie == 0) return 0;
  const int value = (*reply)[0] == kRadiusAccessReject ? 2 : 1;
  if ((*g_answers)[cookie - 1].exchange(value) == 0) ++g_answered;
  return 1;
}

void no_log(int, const std::string&) {}

struct figures {
  double seconds = 0;
  std::size_t done = 0;
  double most_s = 0;  // when 99 % were done
};

figures logins(radius_client* client, const std::string& user, const std::string& password,
               std::size_t count) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> admitted{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        radius_packet p{};
        radius_default_pack(client, p, kRadiusAccessRequest);
        radius_add_attr(client, p, kAttrUserName, 0, 0, 0, user.data(),
                        static_cast<std::uint16_t>(user.size()));
        radius_add_attr(client, p, kAttrUserPassword, 0, 0, 0, password.data(),
                        static_cast<std::uint16_t>(password.size()));
        const std::uintptr_t cookie = i + 1;
        if (radius_send_request(client, p, cookie) != 0) continue;
        const std::uint8_t id = p[1];
        const auto sent = clock_type::now();
        auto resend_at = sent + 1s;
        while ((*g_answers)[i].load() == 0 && clock_type::now() < sent + 7750ms) {
          if (clock_type::now() >= resend_at) {
            radius_resend(client, id, cookie);
            resend_at += 1s;
          }
          std::this_thread::sleep_for(1ms);
        }
        if ((*g_answers)[i].load() == 1)
          ++admitted;
        else
          radius_cancel(client, id, cookie);
      }
    });
  for (auto& w : workers) w.join();
  return {std::chrono::duration<double>(clock_type::now() - start).count(), admitted.load()};
}

figures accounting(radius_client* client, const std::string& user, std::size_t first,
                   std::size_t count) {
  const std::size_t window = 128;
  const std::size_t answered_before = g_answered.load();
  const auto start = clock_type::now();
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      radius_retransmit(client, clock_type::now());
      std::this_thread::sleep_for(100ms);
    }
  });
  for (std::size_t i = first; i < first + count; ++i) {
    while (i - first - (g_answered.load() - answered_before) >= window)
      std::this_thread::sleep_for(1ms);
    radius_packet p{};
    radius_default_pack(client, p, kRadiusAccountingRequest);
    radius_add_attr(client, p, kAttrAcctStatusType, 0, 0, kAcctStart, nullptr, 0);
    const std::string session = "bench" + std::to_string(i);
    radius_add_attr(client, p, kAttrAcctSessionId, 0, 0, 0, session.data(),
                    static_cast<std::uint16_t>(session.size()));
    radius_add_attr(client, p, kAttrUserName, 0, 0, 0, user.data(),
                    static_cast<std::uint16_t>(user.size()));
    if (radius_send_request(client, p, i + 1) != 0) std::fprintf(stderr, "not queued: %zu\n", i);
  }
  const auto give_up = clock_type::now() + 600s;
  double most_s = 0;
  while (g_answered.load() - answered_before < count && clock_type::now() < give_up) {
    if (most_s == 0 && (g_answered.load() - answered_before) * 100 >= count * 99)
      most_s = std::chrono::duration<double>(clock_type::now() - start).count();
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  stop = true;
  timer.join();
  return {seconds, g_answered.load() - answered_before, most_s == 0 ? seconds : most_s};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: radius_loss_bench SERVER SECRET USER PASSWORD LOGINS ACCOUNTING\n");
    return 2;
  }
  const std::size_t login_count = std::strtoul(argv[5], nullptr, 10);
  const std::size_t acct_count = std::strtoul(argv[6], nullptr, 10);
  set_log_sink(no_log);
  radius_client* client = nullptr;
  if (radius_create(&client, INADDR_ANY, 0) != 0) return 1;
  radius_configure(client, inet_addr(argv[1]), 0, 1812, 1813, argv[2]);
  radius_set_auth_reply_cb(client, record_answer);
  radius_set_acct_reply_cb(client, record_answer);
  const int buffer = 4 << 20;
  setsockopt(radius_socket_fd(client), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  std::vector<std::atomic<int>> answers(login_count + acct_count);
  g_answers = &answers;
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    pollfd p{radius_socket_fd(client), POLLIN, 0};
    while (!stop)
      if (poll(&p, 1, 100) == 1) radius_ind(client);
  });
  const figures l = logins(client, argv[3], argv[4], login_count);
  const figures a = accounting(client, argv[3], login_count, acct_count);
  stop = true;
  listener.join();
  std::printf("  gateway:   logins %zu admitted of %zu in %.2f s = %.1f logins/s\n", l.done,
              login_count, l.seconds, l.done / l.seconds);
  std::printf(
      "  gateway:   accounting %zu answered of %zu in %.2f s = %.1f requests/s (99 %% answered "
      "by %.2f s: %.1f requests/s)\n",
      a.done, acct_count, a.seconds, a.done / a.seconds, a.most_s, acct_count * 0.99 / a.most_s);
  radius_destroy(client);
  return 0;
}
