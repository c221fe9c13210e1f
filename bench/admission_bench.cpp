// Admits and removes N clients through the daemon's own functions, then runs the same iptables
// and tc commands one process each, and prints both times. Run inside tests/sandbox/sandbox.sh
// (see admission_bench.sh).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/firewall.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Records every iptables/tc command line the daemon would run (batched or not) and runs it
// through the real runner, so the kernel state stays what the daemon's own run would make.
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
    std::string prefix = c.starts_with("iptables-restore") ? "iptables" : "tc";
    std::istringstream in{std::string(input)};
    std::string line, table;
    while (std::getline(in, line)) {
      if (prefix == "iptables" && line.starts_with("*"))
        table = line.substr(1);
      else if (prefix == "iptables" && line == "COMMIT")
        continue;
      else
        lines.push_back(prefix == "iptables" ? "iptables -t " + table + " " + line : "tc " + line);
    }
    return real_.run_with_input(c, input);
  }
  std::vector<std::string> lines;

 private:
  command_runner& real_;
};

// One process per command, as a plain shell would run them.
double run_one_by_one(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  auto t = clock_type::now();
  for (std::size_t i = from; i < to; ++i) {
    std::string c = lines[i] + " >/dev/null 2>&1";
    if (std::system(c.c_str()) == -1) std::perror("system");
  }
  return seconds_since(t);
}

std::string address_of(int i) { return strfmt("10.200.%d.%d", (i + 10) / 256, (i + 10) % 256); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int sample_every = argc > 2 ? std::atoi(argv[2]) : 50;  // removals replayed one by one
  // "all" (both roads, admission and removal), or admission alone on one road, for timing the
  // whole process from outside: "admit-daemon", "admit-one-by-one".
  std::string mode = argc > 3 ? argv[3] : "all";
  if (n <= 0 || sample_every <= 0) {
    std::fprintf(stderr,
                 "usage: admission_bench [N] [SAMPLE_EVERY] [all|admit-daemon|admit-one-by-one]\n");
    return 2;
  }
  set_log_sink([](int, const std::string&) {});
  static hs_config cfg = config_defaults();
  g_config = &cfg;
  g_lan_bridge = "br-lan";
  g_wan_ifname = "eth1";
  g_total_mem_mb = 128;
  std::system(
      "iptables -t nat -N PRE_ADMIN; iptables -t nat -A PREROUTING -j PRE_ADMIN;"
      "iptables -t nat -N PRE_WHITELIST; iptables -t nat -I PREROUTING -j PRE_WHITELIST;"
      "iptables -N FORW_WHITELIST; iptables -I FORWARD -j FORW_WHITELIST");
  DoNAT();
  client_table_reset();
  for (int i = 0; i < n; ++i) {
    std::string c = strfmt("%#x", 10 + i), m = strfmt("%#x", 17000 + i);
    client_table_add(address_of(i), c, m, c, m);
  }

  capturing_runner capture(current_runner());
  if (mode == "admit-one-by-one") {
    // The commands of the admissions, recorded without running them, then one process each.
    struct null_runner : command_runner {
      int run(const std::string&, bool) override { return 0; }
      std::optional<std::string> read_output(const std::string&) override { return std::string(); }
      int run_with_input(const std::string&, std::string_view) override { return 0; }
    } quiet;
    capturing_runner recorder(quiet);
    set_command_runner(&recorder);
    for (int i = 0; i < n; ++i) {
      std::lock_guard lock(firewall_mutex);
      client_allow(address_of(i), "1024kbit", "512kbit", strfmt("%#x", 10 + i),
                   strfmt("%#x", 17000 + i), 0);
    }
    set_command_runner(nullptr);
    std::printf("one by one admission: %.3f s (%zu processes)\n",
                run_one_by_one(recorder.lines, 0, recorder.lines.size()), recorder.lines.size());
    return 0;
  }
  set_command_runner(&capture);
  auto t = clock_type::now();
  for (int i = 0; i < n; ++i) {
    client_record* r = client_session_start("u", address_of(i), address_of(i), "AA-BB-CC-DD-EE-FF",
                                            "1024kbit", "512kbit", 0, 0, 0, 0, "", 0, 1);
    std::lock_guard lock(firewall_mutex);
    client_allow(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
  }
  double admit_s = seconds_since(t);
  if (mode == "admit-daemon") {
    std::printf("daemon admission: %.3f s (%zu rule commands in batches)\n", admit_s,
                capture.lines.size());
    return 0;
  }
  std::vector<std::string> admit_lines = std::move(capture.lines);
  capture.lines.clear();

  std::vector<std::size_t> removal_start;  // where each removal's commands begin
  t = clock_type::now();
  for (int i = 0; i < n; ++i) {
    removal_start.push_back(capture.lines.size());
    client_record* r = client_table_find_ip(address_of(i));
    {
      std::lock_guard lock(firewall_mutex);
      client_deny(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
    }
    client_session_end(r);
  }
  double remove_s = seconds_since(t);
  removal_start.push_back(capture.lines.size());
  std::vector<std::string> remove_lines = std::move(capture.lines);
  set_command_runner(nullptr);

  // The same commands one process each: all admissions, then the removals. Every
  // sample_every-th removal is timed one by one; the others are applied in one batch each
  // (untimed) so every timed removal meets the state it was recorded in.
  double bare_admit_s = run_one_by_one(admit_lines, 0, admit_lines.size());
  double bare_remove_sampled_s = 0;
  std::size_t sampled_cmds = 0, sampled = 0;
  for (int i = 0; i < n; ++i) {
    std::size_t from = removal_start[i], to = removal_start[i + 1];
    if (i % sample_every == 0) {
      bare_remove_sampled_s += run_one_by_one(remove_lines, from, to);
      sampled_cmds += to - from;
      ++sampled;
    } else {
      rule_batch b;
      for (std::size_t k = from; k < to; ++k) {
        const std::string& l = remove_lines[k];
        if (l.starts_with("tc "))
          b.tc(l.substr(3));
        else
          b.iptables(l.substr(9));
      }
    }
  }
  double per_cmd = sampled_cmds ? bare_remove_sampled_s / static_cast<double>(sampled_cmds) : 0;
  double bare_remove_est_s = per_cmd * static_cast<double>(remove_lines.size());
  hs_stop();

  std::printf("clients: %d\n", n);
  std::printf("daemon admission: %.3f s (%zu rule commands in batches)\n", admit_s,
              admit_lines.size());
  std::printf("one by one admission: %.3f s (%zu processes)\n", bare_admit_s, admit_lines.size());
  std::printf("daemon removal: %.3f s (%zu rule commands in batches)\n", remove_s,
              remove_lines.size());
  std::printf(
      "one by one removal: %.3f s estimated (%zu commands of %zu sampled removals took %.3f s)\n",
      bare_remove_est_s, sampled_cmds, sampled, bare_remove_sampled_s);
  return 0;
}
