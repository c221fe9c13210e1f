// Time of one accounting pass at N running sessions.
//   accounting_bench synthetic N...   counter listings of N rules made here, through the real
//                                     parser and pass (no root needed)
//   accounting_bench real N           inside tests/sandbox/sandbox.sh: N admitted clients, the
//                                     real iptables listings, against the two listing commands
//                                     alone
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/accounting.h"
#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/counter_listing.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"

namespace {

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

std::string address_of(int i) { return strfmt("10.200.%d.%d", i / 250, i % 250 + 2); }

std::string listing_of(int n, counter_column column, std::uint64_t bytes) {
  std::string out =
      "Chain X (policy ACCEPT 0 packets, 0 bytes)\n"
      "    pkts      bytes target     prot opt in     out     source               "
      "destination\n";
  // A row is a little over 100 characters, so 120 apiece avoids regrowing the string at large n.
  out.reserve(out.size() + static_cast<std::size_t>(n) * 120);
  for (int i = 0; i < n; ++i) {
    std::string a = address_of(i);
    out += strfmt("%8d %8llu MARK       all  --  *      *       %-20s %-20s MARK set %#x\n", i,
                  static_cast<unsigned long long>(bytes + static_cast<std::uint64_t>(i)),
                  column == counter_column::source ? a.c_str() : "0.0.0.0/0",
                  column == counter_column::destination ? a.c_str() : "0.0.0.0/0", 10 + i);
  }
  return out;
}

// Answers the two counter listings with synthetic text whose counts grow every pass.
class synthetic_runner : public command_runner {
 public:
  // All four texts are built up front, so a timed read costs only a string copy. Client 0 has 1000
  // then 2000 download bytes, and 100 then 200 upload bytes.
  explicit synthetic_runner(int n) {
    for (int k = 0; k < 2; ++k) {
      down_[k] = listing_of(n, counter_column::destination, 1000 + 1000 * k);
      up_[k] = listing_of(n, counter_column::source, 100 + 100 * k);
    }
  }
  int run(const std::string&, bool) override { return 0; }
  int run_with_input(const std::string&, std::string_view) override { return 0; }
  std::optional<std::string> read_output(const std::string& c) override {
    if (c == kDownloadCounterCommand) return down_[turn_];
    if (c == kUploadCounterCommand) {
      std::string out = up_[turn_];
      // The turn flips on the upload read only, so a download read followed by an upload read gets
      // both texts from the same set.
      turn_ ^= 1;
      return out;
    }
    // Any other command succeeds with empty output; nullopt would mean a failed read.
    return std::string();
  }

 private:
  std::string down_[2], up_[2];
  int turn_ = 0;
};

// The reset drops the clients of the previous size. Addresses and tags come from the same i as the
// listing rows, so both sides must change together.
void make_sessions(int n) {
  client_table_reset();
  for (int i = 0; i < n; ++i) {
    std::string a = address_of(i);
    client_table_add(a, strfmt("%#x", 10 + i), strfmt("%#x", 17000 + i), strfmt("%#x", 10 + i),
                     strfmt("%#x", 17000 + i));
    client_session_start("user" + std::to_string(i), a, a, "AA-BB-CC-DD-EE-FF", "8192kbit",
                         "2048kbit", 0, 0, 0, 0, "Linux", 0, 1);
  }
}

struct figures {
  double median, p90;
};
// The samples are sorted and picked by index: 100 passes give entries 50 and 90, 30 passes give 15
// and 27. At least one pass is needed, or the indexing reads an empty vector.
figures time_passes(accounting_pass& pass, int passes) {
  std::vector<double> ms;
  for (int i = 0; i < passes; ++i) {
    auto t = clock_type::now();
    pass.run(1);
    ms.push_back(ms_since(t));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

std::string temp_backup() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/accounting_bench.XXXXXX";
  if (!mkdtemp(dir)) std::exit(2);
  return std::string(dir) + "/backup_users.txt";
}

int synthetic(const std::vector<int>& sizes) {
  std::printf("accounting pass, synthetic counter listings through the real parser\n");
  std::printf("%8s %12s %12s %14s\n", "sessions", "median ms", "p90 ms", "us per session");
  for (int n : sizes) {
    make_sessions(n);
    synthetic_runner runner(n);
    set_command_runner(&runner);
    std::string backup = temp_backup();
    accounting_pass pass({backup, monotonic_seconds});
    pass.run(1);  // first pass: every session's clock starts
    // Large tables get fewer passes to keep the run short.
    figures f = time_passes(pass, n > 5000 ? 30 : 100);
    std::printf("%8d %12.2f %12.2f %14.2f\n", n, f.median, f.p90, 1000.0 * f.median / n);
    // The runner lives on this iteration's stack, so it is uninstalled before it goes out of
    // scope.
    set_command_runner(nullptr);
    unlink(backup.c_str());
    // Cutting at the last slash leaves the directory, which rmdir removes only once the file is
    // gone.
    rmdir(backup.substr(0, backup.rfind('/')).c_str());
  }
  return 0;
}

int real(int n) {
  // Static, because g_config keeps pointing at it after this function returns.
  static hs_config cfg = config_defaults();
  g_config = &cfg;
  g_lan_bridge = "br-lan";
  g_wifi_ifaces = {};
  g_wan_ifname = "eth1";
  // The chains start-up hooks in before the hotspot firewall.
  execute_command(
      "iptables -t nat -N PRE_ADMIN; iptables -t nat -A PREROUTING -j PRE_ADMIN; "
      "iptables -t nat -N PRE_WHITELIST; iptables -t nat -I PREROUTING -j PRE_WHITELIST; "
      "iptables -N FORW_WHITELIST; iptables -I FORWARD -j FORW_WHITELIST");
  DoNAT();
  make_sessions(n);
  {
    // All admissions in one batch: the same rules as one client_allow each, in seconds.
    std::lock_guard lock(firewall_mutex);
    // Declared after the lock, so the batch is destroyed while the mutex is still held, and before
    // any timing starts.
    rule_batch batch;
    for (client_record* r = client_table_head(); r; r = r->next)
      if (r->active == 1)
        clients_detail::allow_into(batch, r->address, r->download_text, r->upload_text,
                                   r->class_tag, r->mark_tag, 0);
  }
  std::string backup = temp_backup();
  accounting_pass pass({backup, monotonic_seconds});
  pass.run(1);
  figures f = time_passes(pass, 30);
  std::vector<double> peer;
  // As many samples as timed passes, so the median and p90 use the same indexes. The output is
  // dropped: this is the cost of the listings without parsing or accounting.
  for (int i = 0; i < 30; ++i) {
    auto t = clock_type::now();
    current_runner().read_output(kDownloadCounterCommand);
    current_runner().read_output(kUploadCounterCommand);
    peer.push_back(ms_since(t));
  }
  std::sort(peer.begin(), peer.end());
  std::printf("accounting pass, real iptables counters, %d sessions\n", n);
  std::printf("  pass:                      median %.2f ms, p90 %.2f ms (active count %d)\n",
              f.median, f.p90, active_count_get());
  std::printf("  the two listings alone:    median %.2f ms, p90 %.2f ms\n", peer[peer.size() / 2],
              peer[peer.size() * 9 / 10]);
  unlink(backup.c_str());
  rmdir(backup.substr(0, backup.rfind('/')).c_str());
  hs_stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines are discarded, keeping their output out of the timings and the printed table.
  set_log_sink([](int, const std::string&) {});
  g_idle_timeout = 900;
  std::string mode = argc > 1 ? argv[1] : "synthetic";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 17144};
  // Only the first size counts here, so "real" with no number runs 100 sessions.
  if (mode == "real") return real(sizes.front());
  return synthetic(sizes);
}
