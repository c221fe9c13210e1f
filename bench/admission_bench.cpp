// Admits and removes N clients through the daemon's own functions, then makes the same rule sets
// with the bare rule commands alone (what the daemon reads to find a client's rule copies and
// filter handles left out): one process per command, and in the daemon's batches. Prints the times
// and their ratio. Run inside tests/sandbox/sandbox.sh (see admission_bench.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "sandbox_gateway.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Records every iptables/tc rule command the daemon runs (batched or not) and runs it through the
// real runner; listings are run but not recorded.
class capturing_runner : public command_runner {
 public:
  explicit capturing_runner(command_runner& real) : real_(real) {}
  int run(const std::string& c, bool e) override {
    if (c.starts_with("iptables ") || c.starts_with("tc ")) lines.push_back(c);
    return real_.run(c, e);
  }
  std::optional<std::string> read_output(const std::string& c) override {
    return real_.read_output(c);
  }
  int run_with_input(const std::string& c, std::string_view input) override {
    return real_.run_with_input(c, input);
  }
  int run_argv(const std::vector<std::string>& argv) override {
    if (!argv.empty() && argv.front() == "iptables") lines.push_back(argv_text(argv));
    return real_.run_argv(argv);
  }
  int run_argv_with_input(const std::vector<std::string>& argv, std::string_view input,
                          std::string* errors) override {
    const bool iptables = !argv.empty() && argv.front() == "iptables-restore";
    std::istringstream in{std::string(input)};
    std::string line, table;
    while (std::getline(in, line)) {
      if (iptables && line.starts_with("*"))
        table = line.substr(1);
      else if (iptables && line == "COMMIT")
        continue;
      else
        lines.push_back(iptables ? "iptables -t " + table + " " + line : "tc " + line);
    }
    return real_.run_argv_with_input(argv, input, errors);
  }
  std::vector<std::string> lines;

 private:
  command_runner& real_;
};

// The rule commands of each admission and each removal, in order.
struct recorded_road {
  std::vector<std::vector<std::string>> admissions, removals;
};

void run_one_by_one(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps)
    for (const auto& line : step) {
      std::string c = line + " >/dev/null 2>&1";
      if (std::system(c.c_str()) == -1) std::perror("system");
    }
}

void run_batched(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    rule_batch b;
    for (const auto& line : step) {
      if (line.starts_with("tc "))
        b.tc(line.substr(3));
      else
        b.iptables(line.substr(9));
    }
  }
}

std::string address_of(int i) { return strfmt("10.200.%d.%d", (i + 10) / 256, (i + 10) % 256); }

std::string read(const char* command) { return current_runner().read_output(command).value_or(""); }
std::string rule_state() {
  return read("iptables-save | sed -e '/^#/d' -e 's/ \\[[0-9]*:[0-9]*\\]$//'") +
         read("tc filter show dev br-lan") + read("tc class show dev br-lan");
}

// What one removal reads to find the first-admitted client's rule copies and filter handles,
// with every client admitted: in-process from the kernel, and with iptables-save and tc. The
// median of several reads each, in milliseconds.
struct removal_reads {
  double kernel_ms = 0, listings_ms = 0;
};
removal_reads time_removal_reads() {
  constexpr int kRuns = 21;
  const auto rules = clients_detail::client_rules_of(
      {address_of(0), "", "", strfmt("%#x", 10), strfmt("%#x", 17000)});
  auto median_ms = [&](clients_detail::rule_reads reads) {
    clients_detail::set_rule_reads(reads);
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
      auto t = clock_type::now();
      auto copies = clients_detail::rule_copies(rules);
      auto root = clients_detail::read_tc_filters(g_lan_bridge, "1:0");
      auto ingress = clients_detail::read_tc_filters(g_lan_bridge, "ffff:0");
      ms.push_back(seconds_since(t) * 1000);
      if (!copies || !root || !ingress) std::fprintf(stderr, "removal reads failed\n");
    }
    std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
    return ms[kRuns / 2];
  };
  removal_reads out;
  out.listings_ms = median_ms(clients_detail::rule_reads::listings_only);
  out.kernel_ms = median_ms(clients_detail::rule_reads::kernel_first);
  return out;
}

struct timed_road {
  double admit_s = 0, remove_s = 0;
  bool same_rules = true;  // after the admissions and after the removals
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: admission_bench [N]\n");
    return 2;
  }
  sandbox_gateway_globals();
  sandbox_gateway_start_up_chains();
  DoNAT();
  client_table_reset();
  for (int i = 0; i < n; ++i) {
    std::string c = strfmt("%#x", 10 + i), m = strfmt("%#x", 17000 + i);
    client_table_add(address_of(i), c, m, c, m);
  }
  const std::string empty_state = rule_state();

  // The daemon: each client admitted as a login does, then each removed as a session end does,
  // the first admitted first. Its rule commands are recorded for the bare roads.
  recorded_road road;
  std::string full_state;
  std::optional<removal_reads> reads;
  auto daemon_road = [&]() {
    timed_road out;
    road = {};
    capturing_runner capture(current_runner());
    set_command_runner(&capture);
    auto t = clock_type::now();
    for (int i = 0; i < n; ++i) {
      client_record* r =
          client_session_start("u", address_of(i), address_of(i), "AA-BB-CC-DD-EE-FF", "1024kbit",
                               "512kbit", 0, 0, 0, 0, "", 0, 1);
      std::lock_guard lock(firewall_mutex);
      client_allow(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
      road.admissions.push_back(std::move(capture.lines));
      capture.lines.clear();
    }
    out.admit_s = seconds_since(t);
    set_command_runner(nullptr);
    full_state = rule_state();
    if (!reads) reads = time_removal_reads();
    set_command_runner(&capture);
    t = clock_type::now();
    for (int i = 0; i < n; ++i) {
      client_record* r = client_table_find_ip(address_of(i));
      {
        std::lock_guard lock(firewall_mutex);
        client_deny(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
      }
      client_session_end(r);
      road.removals.push_back(std::move(capture.lines));
      capture.lines.clear();
    }
    out.remove_s = seconds_since(t);
    set_command_runner(nullptr);
    out.same_rules = rule_state() == empty_state;
    return out;
  };

  // The same rule commands without the daemon's listings. Each road starts from the state the
  // daemon's started from, so the kernel numbers the filters alike and the recorded deletes by
  // handle meet the filters they were made for.
  auto bare = [&](void (*runner)(const std::vector<std::vector<std::string>>&)) {
    timed_road out;
    auto t = clock_type::now();
    runner(road.admissions);
    out.admit_s = seconds_since(t);
    out.same_rules = rule_state() == full_state;
    t = clock_type::now();
    runner(road.removals);
    out.remove_s = seconds_since(t);
    out.same_rules = out.same_rules && rule_state() == empty_state;
    return out;
  };
  // The daemon runs before and after the bare roads, so a machine whose load drifts during the
  // run weighs on both sides alike; the ratios are taken against the mean of its two runs.
  timed_road daemon_first = daemon_road();
  timed_road one_by_one = bare(run_one_by_one);
  timed_road batched = bare(run_batched);
  timed_road daemon_again = daemon_road();
  hs_stop();
  timed_road daemon{(daemon_first.admit_s + daemon_again.admit_s) / 2,
                    (daemon_first.remove_s + daemon_again.remove_s) / 2,
                    daemon_first.same_rules && daemon_again.same_rules};

  std::size_t admit_cmds = 0, remove_cmds = 0;
  for (const auto& s : road.admissions) admit_cmds += s.size();
  for (const auto& s : road.removals) remove_cmds += s.size();
  std::printf("admission and removal of %d clients (%zu and %zu rule commands)\n", n, admit_cmds,
              remove_cmds);
  std::printf("%-34s %10s %10s %10s %8s\n", "", "admit s", "remove s", "total s", "ratio");
  auto row = [&](const char* name, const timed_road& r) {
    double total = r.admit_s + r.remove_s;
    double ratio = total / (daemon.admit_s + daemon.remove_s);
    std::printf("%-34s %10.3f %10.3f %10.3f %8.2f%s\n", name, r.admit_s, r.remove_s, total,
                1.0 / ratio, r.same_rules ? "" : "  (rule sets differ!)");
  };
  row("daemon, first run", daemon_first);
  row("daemon, second run", daemon_again);
  row("daemon, mean", daemon);
  row("bare commands, one process each", one_by_one);
  row("bare commands, daemon's batches", batched);
  std::printf("ratio: the daemon's mean time over each road's\n");
  std::printf(
      "one removal's reads at %d clients (median of 21): kernel %.2f ms, iptables-save and "
      "tc %.2f ms\n",
      n, reads->kernel_ms, reads->listings_ms);
  return 0;
}
