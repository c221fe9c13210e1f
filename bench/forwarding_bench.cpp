// Forwarding of 64-byte frames (UDP, 18-byte payload) from one client through the hotspot
// firewall with 1 client admitted and with each N of a list admitted; the client admitted first
// is the worst case (its rules are the last of their chains). Against plain forwarding without
// the hotspot firewall. The rule sets are made once and saved; each round then restores each in
// turn and sends through it, so the cases are interleaved and share the machine's drift. The
// sender and the receiver are pinned to two processors of their own: a veth frame is forwarded
// in the sender's softirq, on the sender's processor. Also prints the rules each packet walks.
//   forwarding_bench run N...        in tests/sandbox/sandbox.sh (see forwarding_bench.sh)
//   forwarding_bench send TO FROM S  a sender in the client namespace, S seconds
//   forwarding_bench receive         a receiver in the wan namespace; prints packets per second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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
#include "core/strutil.h"
#include "sandbox_env.h"
#include "sandbox_gateway.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kPort = 5301;
constexpr std::size_t kPayloadBytes = 18;  // 14 + 20 + 8 + 18 + 4 (FCS) = 64
constexpr const char* kReceiver = "198.51.100.2";
constexpr const char* kClient = "10.200.0.10";
constexpr int kSendSeconds = 3;
constexpr int kRounds = 5;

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

// The last two processors this process may run on, for the sender and the receiver ("" when
// there are fewer than two: then nothing is pinned).
std::pair<std::string, std::string> pinned_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) return {};
  return {std::to_string(cpus[cpus.size() - 1]), std::to_string(cpus[cpus.size() - 2])};
}

std::string pinned(const std::string& cpu, const std::string& command) {
  return cpu.empty() ? command : "taskset -c " + cpu + " " + command;
}

// Packets per second of one send of the client.
double measure(const std::string& self) {
  static const auto [sender_cpu, receiver_cpu] = pinned_processors();
  FILE* receiver = popen(in_wan(pinned(receiver_cpu, self + " receive")).c_str(), "r");
  char line[64] = {};
  if (!receiver || !std::fgets(line, sizeof line, receiver)) return 0;  // "ready"
  std::string send = in_client(pinned(
      sender_cpu, strfmt("%s send %s %s %d", self.c_str(), kReceiver, kClient, kSendSeconds)));
  if (std::system(send.c_str()) != 0) std::fprintf(stderr, "sender failed\n");
  double pps = 0;
  if (std::fgets(line, sizeof line, receiver)) pps = std::atof(line);
  pclose(receiver);
  return pps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The whole rule set as iptables-save prints it, with every table of the firewall in it (an
// empty one with its built-in chains where it is not there yet), so restoring it later replaces
// all that the runs in between added.
std::string saved_rule_set() {
  std::string text = current_runner().read_output("iptables-save").value_or("");
  const std::pair<const char*, const char*> tables[] = {
      {"filter", ":INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"},
      {"nat", ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
              ":POSTROUTING ACCEPT [0:0]\n"},
      {"mangle", ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
                 ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"}};
  for (const auto& [table, chains] : tables)
    if (text.find(std::string("*") + table + "\n") == std::string::npos)
      text += std::string("*") + table + "\n" + chains + "COMMIT\n";
  return text;
}

bool restore_rule_set(const std::string& text) {
  std::string errors;
  const int status = execute_argv_with_input({"iptables-restore"}, text, &errors);
  if (status != 0) std::fprintf(stderr, "iptables-restore: %s", errors.c_str());
  return status == 0;
}

// Whether `rule` jumps into an address-block chain whose block holds the client on its side.
bool enters_block(const std::string& rule) {
  const std::size_t target = rule.rfind(" -j HS_");
  if (target == std::string::npos) return false;
  std::istringstream words(rule);
  std::string w, block;
  while (words >> w && w != "-s" && w != "-d") {
  }
  if (!(words >> block)) return false;
  const std::size_t slash = block.find('/');
  auto network = parse_ipv4(block.substr(0, slash));
  const int length = slash == std::string::npos ? 32 : std::atoi(block.c_str() + slash + 1);
  auto client = parse_ipv4(kClient);
  if (!network || !client || length < 0 || length > 32) return false;
  const std::uint32_t mask = length == 0 ? 0 : ~(0xffffffffu >> length);
  // The sender's frames carry the client as source; a jump by destination is passed over.
  return w == "-s" && (*client & mask) == *network;
}

// The rules one packet of the client walks: every rule of the mangle chains on the forwarding
// path and of the block chains they enter (a MARK rule does not end the walk), and the filter
// FORWARD chain into FORW_HSDEV up to the client's own accept. Prints the count per chain and
// any walked rule that is neither a per-client rule nor a jump into a block chain.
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
    return (rule.find(" 10.200.") != std::string::npos && rule.find("/32 ") != std::string::npos) ||
           rule.find(" -j HS_") != std::string::npos;
  };
  int total = 0, others = 0;
  std::vector<std::string> other_rules;
  // The rules walked in `chain` and the block chains it enters; true once the own accept ends
  // the walk.
  auto walk_chain = [&](auto& self, const std::string& t, const std::string& chain,
                        bool to_own_accept, int& n) -> bool {
    for (const auto& rule : chains[t][chain]) {
      ++n;
      if (!per_client(rule)) {
        ++others;
        other_rules.push_back(t + ": " + rule);
      }
      if (to_own_accept && rule.ends_with(own_accept)) return true;
      if (enters_block(rule)) {
        const std::string block = rule.substr(rule.rfind(" -j ") + 4);
        if (self(self, t, block, to_own_accept, n)) return true;
      }
    }
    return false;
  };
  auto walk = [&](const std::string& t, const std::string& chain, bool to_own_accept) {
    int n = 0;
    walk_chain(walk_chain, t, chain, to_own_accept, n);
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

int run(std::vector<int> counts, const std::string& self) {
  std::sort(counts.begin(), counts.end());
  const int most = counts.empty() ? 1 : std::max(1, counts.back());
  sandbox_gateway_globals();
  client_table_reset();
  for (int i = 0; i < most; ++i) {
    std::string a = strfmt("10.200.%d.%d", (i + 10) / 256, (i + 10) % 256);
    std::string c = strfmt("%#x", 10 + i), m = strfmt("%#x", 17000 + i);
    client_table_add(a, c, m, c, m);
  }
  struct rule_case {
    std::string name;
    std::string rules;
    std::vector<double> pps;
  };
  std::vector<rule_case> cases;
  cases.push_back({"plain forwarding, no hotspot firewall", saved_rule_set(), {}});

  sandbox_gateway_start_up_chains();
  DoNAT();
  auto admit = [](client_record* r, rule_batch& batch) {
    client_session_start("u", r->address, r->address, "AA-BB-CC-DD-EE-FF", "999999kbit",
                         "999999kbit", 0, 0, 0, 0, "", 0, 1);
    clients_detail::allow_into(batch, r->address, r->download_text, r->upload_text, r->class_tag,
                               r->mark_tag, 0);
  };
  std::lock_guard lock(firewall_mutex);
  client_record* next = client_table_head();
  int admitted = 0;
  std::vector<int> steps = {1};
  for (int n : counts)
    if (n > 1) steps.push_back(n);
  for (int n : steps) {
    {
      // The clients up to n in one batch: the same rules as one client_allow each.
      rule_batch batch;
      for (; next && admitted < n; next = next->next, ++admitted) admit(next, batch);
    }
    print_walk(admitted);
    cases.push_back({strfmt("%d client%s admitted", admitted, admitted == 1 ? "" : "s"),
                     saved_rule_set(), {}});
  }

  const auto [sender_cpu, receiver_cpu] = pinned_processors();
  std::printf("forwarding, 64-byte frames from %s, %d interleaved rounds of %d s per case\n",
              kClient, kRounds, kSendSeconds);
  std::printf("  sender on processor %s, receiver on %s (the rule sets swapped by restore; the\n"
              "  shaping of every client stays, it is on the other direction)\n",
              sender_cpu.empty() ? "any" : sender_cpu.c_str(),
              receiver_cpu.empty() ? "any" : receiver_cpu.c_str());
  for (int round = 1; round <= kRounds; ++round) {
    std::printf("  round %d:", round);
    for (auto& c : cases) {
      if (!restore_rule_set(c.rules)) return 1;
      c.pps.push_back(measure(self));
      std::printf(" %.1f", c.pps.back() / 1000);
    }
    std::printf(" kpps\n");
    std::fflush(stdout);
  }
  // Ratios round by round, against the one client of the same round.
  std::printf("  %-40s %10s %16s %16s\n", "case (medians)", "kpps", "x plain", "x 1 client");
  for (const auto& c : cases) {
    std::vector<double> to_plain, to_one;
    for (int r = 0; r < kRounds; ++r) {
      to_plain.push_back(cases[0].pps[r] > 0 ? c.pps[r] / cases[0].pps[r] : 0);
      to_one.push_back(cases[1].pps[r] > 0 ? c.pps[r] / cases[1].pps[r] : 0);
    }
    std::printf("  %-40s %10.1f %15.2fx %15.2fx\n", c.name.c_str(), median(c.pps) / 1000,
                median(to_plain), median(to_one));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 5) return send_for(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "receive") return receive();
  if (mode == "run") {
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 17144};
    return run(counts, argv[0]);
  }
  std::fprintf(stderr, "usage: forwarding_bench run [N...] | send TO FROM SECONDS | receive\n");
  return 2;
}
