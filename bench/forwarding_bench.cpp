// Forwarding of 64-byte frames (UDP, 18-byte payload) from one client through the hotspot
// firewall, as 1 and N clients are admitted; the client admitted first is the worst case (its
// accept rules are the last of their chains). Against plain forwarding without the hotspot
// firewall, in the same run. Also prints the rules each of the client's packets walks.
//   forwarding_bench run N           in tests/sandbox/sandbox.sh (see forwarding_bench.sh)
//   forwarding_bench send TO FROM S  a sender in the client namespace, S seconds
//   forwarding_bench receive         a receiver in the wan namespace; prints packets per second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "sandbox_env.h"
#include "sandbox_gateway.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kPort = 5301;
constexpr std::size_t kPayloadBytes = 18;  // 14 + 20 + 8 + 18 + 4 (FCS) = 64
constexpr const char* kReceiver = "198.51.100.2";
constexpr const char* kClient = "10.200.0.10";
constexpr int kSendSeconds = 3;
constexpr int kRuns = 5;

sockaddr_in address(const char* text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

int send_for(const char* to, const char* from, int seconds) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = address(from, 0), remote = address(to, kPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    std::perror("sender");
    return 1;
  }
  char payload[kPayloadBytes] = {};
  auto end = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < end)
    for (int i = 0; i < 256; ++i) (void)send(fd, payload, sizeof payload, 0);
  close(fd);
  return 0;
}

// Counts datagrams from the first until none came for half a second; prints packets per second.
int receive() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = address("0.0.0.0", kPort);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("receiver");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  long count = 0;
  clock_type::time_point first, last;
  pollfd p{fd, POLLIN, 0};
  char buf[2048];
  for (int timeout_ms = 30000; poll(&p, 1, timeout_ms) > 0; timeout_ms = 500) {
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      last = clock_type::now();
      if (count++ == 0) first = last;
    }
  }
  double s = std::chrono::duration<double>(last - first).count();
  std::printf("%.1f\n", s > 0 ? static_cast<double>(count) / s : 0.0);
  return 0;
}

// Median packets per second over kRuns sends of the client.
double measure(const std::string& self) {
  std::vector<double> pps;
  for (int run = 0; run < kRuns; ++run) {
    FILE* receiver = popen(in_wan(self + " receive").c_str(), "r");
    char line[64] = {};
    if (!receiver || !std::fgets(line, sizeof line, receiver)) return 0;  // "ready"
    std::string send =
        in_client(strfmt("%s send %s %s %d", self.c_str(), kReceiver, kClient, kSendSeconds));
    if (std::system(send.c_str()) != 0) std::fprintf(stderr, "sender failed\n");
    if (std::fgets(line, sizeof line, receiver)) pps.push_back(std::atof(line));
    pclose(receiver);
  }
  std::sort(pps.begin(), pps.end());
  return pps.empty() ? 0 : pps[pps.size() / 2];
}

// The rules one packet of the client walks: every rule of the mangle chains on the forwarding
// path (a MARK rule does not end the walk), and the filter FORWARD chain into FORW_HSDEV up to the
// client's own accept. Prints the count per chain and any walked rule that is not a per-client one.
void print_walk(int admitted) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> chains;
  std::istringstream in(current_runner().read_output("iptables-save").value_or(""));
  std::string line, table;
  while (std::getline(in, line)) {
    if (line.starts_with("*")) table = line.substr(1);
    if (!line.starts_with("-A ")) continue;
    std::string chain = line.substr(3, line.find(' ', 3) - 3);
    chains[table][chain].push_back(line);
  }
  const std::string own_accept = strfmt("-s %s/32 -j ACCEPT", kClient);
  auto per_client = [](const std::string& rule) {
    return rule.find(" 10.200.") != std::string::npos && rule.find("/32 ") != std::string::npos;
  };
  int total = 0, others = 0;
  std::vector<std::string> other_rules;
  auto walk = [&](const std::string& t, const std::string& chain, bool to_own_accept) {
    int n = 0;
    for (const auto& rule : chains[t][chain]) {
      ++n;
      if (!per_client(rule)) {
        ++others;
        other_rules.push_back(t + ": " + rule);
      }
      if (to_own_accept && rule.ends_with(own_accept)) break;
    }
    total += n;
    std::printf("    %-7s %-12s %6d rules\n", t.c_str(), chain.c_str(), n);
  };
  std::printf("  rules walked by each packet of %s, clients admitted: %d\n", kClient, admitted);
  walk("mangle", "PREROUTING", false);
  walk("mangle", "FORWARD", false);
  // FORWARD up to its jump into FORW_HSDEV, which accepts the client.
  int before = 0;
  for (const auto& rule : chains["filter"]["FORWARD"]) {
    ++before;
    ++others;
    other_rules.push_back("filter: " + rule);
    if (rule == "-A FORWARD -j FORW_HSDEV") break;
  }
  total += before;
  std::printf("    %-7s %-12s %6d rules\n", "filter", "FORWARD", before);
  walk("filter", "FORW_HSDEV", true);
  walk("mangle", "POSTROUTING", false);
  std::printf("    in all %d, of which %d not per-client:\n", total, others);
  for (const auto& r : other_rules) std::printf("      %s\n", r.c_str());
}

int run(int n, const std::string& self) {
  sandbox_gateway_globals();
  client_table_reset();
  for (int i = 0; i < n; ++i) {
    std::string a = strfmt("10.200.%d.%d", (i + 10) / 256, (i + 10) % 256);
    std::string c = strfmt("%#x", 10 + i), m = strfmt("%#x", 17000 + i);
    client_table_add(a, c, m, c, m);
  }
  const double plain = measure(self);

  sandbox_gateway_start_up_chains();
  DoNAT();
  auto admit = [](client_record* r, rule_batch& batch) {
    client_session_start("u", r->address, r->address, "AA-BB-CC-DD-EE-FF", "999999kbit",
                         "999999kbit", 0, 0, 0, 0, "", 0, 1);
    clients_detail::allow_into(batch, r->address, r->download_text, r->upload_text, r->class_tag,
                               r->mark_tag, 0);
  };
  std::lock_guard lock(firewall_mutex);
  {
    rule_batch batch;
    admit(client_table_head(), batch);
  }
  const double one = measure(self);
  print_walk(1);
  {
    // The others after it, in one batch: the same rules as one client_allow each.
    rule_batch batch;
    for (client_record* r = client_table_head()->next; r; r = r->next) admit(r, batch);
  }
  const double all = measure(self);
  print_walk(n);
  std::printf("forwarding, 64-byte frames from %s (median of %d runs of %d s)\n", kClient, kRuns,
              kSendSeconds);
  std::printf("  plain forwarding, no hotspot firewall: %8.1f kpps\n", plain / 1000);
  std::printf("  1 client admitted:                     %8.1f kpps  (%.2fx plain)\n", one / 1000,
              one / plain);
  std::printf("  %d clients admitted, first one sends: %8.1f kpps  (%.2fx 1 client)\n", n,
              all / 1000, all / one);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 5) return send_for(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "receive") return receive();
  if (mode == "run") return run(argc > 2 ? std::atoi(argv[2]) : 1000, argv[0]);
  std::fprintf(stderr, "usage: forwarding_bench run [N] | send TO FROM SECONDS | receive\n");
  return 2;
}
