// The C entry points the server's hooks call. No exception leaves them.
#include <arpa/inet.h>
#include <syslog.h>

#include <exception>
#include <span>

#include "core/log.h"
#include "dns/additions.h"
#include "dns/dns_hooks.h"

namespace {

// Made at the server's start, before it forks any child; lives as long as the process.
dns_additions* g_additions = nullptr;

template <typename F>
void guarded(const char* hook, F&& f) {
  try {
    if (g_additions) f(*g_additions);
  } catch (const std::exception& e) {
    dns_log(LOG_ERR, "%s: %s", hook, e.what());
  } catch (...) {
    dns_log(LOG_ERR, "%s failed", hook);
  }
}

}  // namespace

extern "C" void varnholt_dns_start(varnholt_dns_log_fn log) {
  set_dns_log_sink(log);
  // The command runner's own lines go to the same log.
  set_log_sink(
      [](int priority, const std::string& text) { dns_log(priority, "%s", text.c_str()); });
  try {
    g_additions = new dns_additions();
  } catch (...) {
    dns_log(LOG_ERR, "walled-garden additions not started");
    return;
  }
  guarded("start", [](dns_additions& a) { a.start(); });
}

extern "C" void varnholt_dns_started(void) {
  guarded("started", [](dns_additions& a) { a.create_lease_fifo(); });
}

extern "C" void varnholt_dns_question(const char* name) {
  guarded("question", [name](dns_additions& a) { a.question(name ? name : ""); });
}

extern "C" void varnholt_dns_answer(uint32_t address) {
  guarded("answer", [address](dns_additions& a) { a.answer(ntohl(address)); });
}

extern "C" void varnholt_dns_lease(const unsigned char* chaddr, int hlen, uint32_t yiaddr) {
  guarded("lease", [=](dns_additions& a) {
    const std::size_t n = chaddr && hlen > 0 ? static_cast<std::size_t>(hlen) : 0;
    a.lease(std::span<const unsigned char>(chaddr, n), ntohl(yiaddr), epoch_milliseconds());
  });
}
