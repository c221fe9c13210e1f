// The accounting pass, the session backup and the hotspot stop against real iptables counters
// and a real FreeRADIUS. Runs inside tests/sandbox/sandbox.sh --clients 4: traffic between the
// client and wan namespaces, FreeRADIUS on 192.0.2.10 in the wan namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "clients/accounting.h"
#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/firewall.h"
#include "clients/session_backup.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "daemon/radius_wiring.h"
#include "radius/gateway.h"
#include "radius/radius.h"
#include "sandbox_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(("( " + cmd + " ) 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}
bool connects(const std::string& from) {
  int st = -1;
  sh(in_client("timeout 10 iperf3 -c 198.51.100.5 -B " + from + " -n 1K"), &st);
  return st == 0;
}
// Moves `bytes` from the wan side to the client (reverse) or from the client to the wan side.
void transfer(const std::string& client, const std::string& bytes, bool to_client) {
  int st = -1;
  std::string out = sh(in_client("timeout 20 iperf3 -c 198.51.100.5 -B " + client + " -n " + bytes +
                                 (to_client ? " -R" : "")),
                       &st);
  ASSERT_EQ(st, 0) << out;
}

// The accounting requests FreeRADIUS wrote, one block of "Attribute = value" lines each.
std::vector<std::string> detail_blocks(const fs::path& dir) {
  std::string all;
  fs::path folder = dir / "log/radacct";
  if (fs::exists(folder))
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
      }
  std::vector<std::string> blocks;
  std::size_t start = 0;
  for (std::size_t p; (p = all.find("\n\n", start)) != std::string::npos; start = p + 2)
    blocks.push_back(all.substr(start, p - start));
  return blocks;
}
std::string value_of(const std::string& block, const std::string& attribute) {
  std::smatch m;
  if (std::regex_search(block, m, std::regex("\\t" + attribute + " = ([^\\n]*)"))) return m[1];
  return "";
}
// Requests of one session, e.g. {"Start", "Interim-Update", "Stop"}.
std::vector<std::string> requests_of(const std::vector<std::string>& blocks,
                                     const std::string& session_id) {
  std::vector<std::string> out;
  for (const auto& b : blocks)
    if (value_of(b, "Acct-Session-Id") == "\"" + session_id + "\"") out.push_back(b);
  return out;
}

struct sandbox_accounting : ::testing::Test {
  static inline hs_config cfg = config_defaults();
  static inline fs::path radius_dir;
  static inline radius_listener listener;

  static void SetUpTestSuite() {
    ASSERT_FALSE(sandbox_env("SANDBOX_CLIENT_NS").empty()) << "run inside tests/sandbox/sandbox.sh";
    g_config = &cfg;
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {};
    g_wan_ifname = "eth1";
    g_total_mem_mb = 128;
    g_login_url = "http://login.varnholt.net/login";
    g_idle_timeout = 900;
    clock_now();
    // What start-up hooks in before the hotspot firewall.
    sh("iptables -t nat -N PRE_ADMIN; iptables -t nat -A PREROUTING -j PRE_ADMIN; "
       "iptables -t nat -N PRE_WHITELIST; iptables -t nat -I PREROUTING -j PRE_WHITELIST; "
       "iptables -N FORW_WHITELIST; iptables -I FORWARD -j FORW_WHITELIST");
    // Not the login host's address: that one is in the walled garden.
    sh(in_wan("ip addr add 198.51.100.5/24 dev eth0"));
    int iperf_status = -1;
    sh(wan_iperf3_server(), &iperf_status);
    ASSERT_EQ(iperf_status, 0) << "no iperf3 server";

    char dir[] = "/tmp/radius.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    radius_dir = dir;
    int st = -1;
    std::string out = sh(std::string(FREERADIUS_SCRIPT) + " start " + radius_dir.string() +
                             " --netns " + sandbox_env("SANDBOX_WAN_NS"),
                         &st);
    ASSERT_EQ(st, 0) << out;

    g_radius_nas.server1 = inet_addr("192.0.2.10");
    g_radius_nas.acct_port = 1813;
    g_radius_nas.auth_port = 1812;
    g_radius_nas.secret = "vorpal";
    g_radius_nas.nas_id = "02-00-00-00-00-01";
    g_radius_nas.nas_ip = inet_addr("198.51.100.1");
    ASSERT_EQ(radius_create(&g_radius, INADDR_ANY, kRadiusListenPort), 0);
    ASSERT_EQ(radius_configure(g_radius, g_radius_nas.server1, 0, 1812, 1813, "vorpal"), 0);
    radius_set_acct_reply_cb(g_radius, on_radius_acct_reply);
    listener.start();
    plug_in_session_report();

    DoNAT();
    fresh_table();
  }
  static void fresh_table() {
    client_table_reset();
    for (int i = 10; i < 14; ++i)
      client_table_add("10.200.0." + std::to_string(i), strfmt("%#x", i), strfmt("%#x", 17000 + i),
                       strfmt("%#x", i), strfmt("%#x", 17000 + i));
  }
  static void TearDownTestSuite() {
    listener.stop();
    sh(std::string(FREERADIUS_SCRIPT) + " stop " + radius_dir.string());
  }

  // A login as the portal makes it: session, Accounting-Start, rules.
  static client_record* login(const std::string& address, std::int32_t time_left,
                              std::uint64_t quota, std::uint16_t interim = 0) {
    client_record* r = client_session_start("user" + address.substr(9), address, address,
                                            "AA-BB-CC-DD-EE-" + address.substr(9), "8192kbit",
                                            "4096kbit", 0, 0, time_left, quota, "Linux", 0, 1);
    r->interim_interval = interim;
    r->last_interim = g_now_s;
    radius_send_acct_start(*r);
    std::lock_guard lock(firewall_mutex);
    client_allow(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
    return r;
  }
  // Passes a second apart, as the timer runs them.
  static void passes(accounting_pass& pass, int n) {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(1s);
      clock_now();
      pass.run(1);
    }
  }
  // FreeRADIUS's requests of a session once `count` of them are there (up to 5 s).
  static std::vector<std::string> wait_requests(const std::string& id, std::size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 50; ++i) {
      found = requests_of(detail_blocks(radius_dir), id);
      if (found.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return found;
  }
  std::string backup_path() const { return radius_dir.string() + "/backup_users.txt"; }
};

TEST_F(sandbox_accounting, CountsRealTrafficAndReportsStartInterimAndStop) {
  accounting_pass pass({backup_path(), monotonic_seconds});
  client_record* r = login("10.200.0.10", 4, 0, 2);
  const std::string id = r->acct_session_id;
  transfer("10.200.0.10", "3M", true);
  transfer("10.200.0.10", "1M", false);
  passes(pass, 1);
  EXPECT_GE(r->download_total, 3'000'000u);
  EXPECT_LT(r->download_total, 3'400'000u);
  EXPECT_GE(r->upload_total, 1'000'000u);
  EXPECT_LT(r->upload_total, 1'400'000u);
  EXPECT_EQ(active_count_get(), 1);
  passes(pass, 2);  // the interim falls due
  const std::uint64_t interim_down = r->download_total;
  passes(pass, 2);  // four seconds of session time: ends with cause 5
  ASSERT_EQ(r->active, 0);
  EXPECT_EQ(r->session_time, 4);
  EXPECT_FALSE(connects("10.200.0.10"));  // its rules went with it

  auto requests = wait_requests(id, 3);
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(value_of(requests.front(), "Acct-Status-Type"), "Start");
  EXPECT_EQ(value_of(requests.front(), "Acct-Output-Octets"), "0");
  EXPECT_EQ(value_of(requests[1], "Acct-Status-Type"), "Interim-Update");
  EXPECT_EQ(value_of(requests[1], "Acct-Output-Octets"), std::to_string(interim_down));
  const std::string& stop = requests.back();
  EXPECT_EQ(value_of(stop, "Acct-Status-Type"), "Stop");
  EXPECT_EQ(value_of(stop, "Acct-Terminate-Cause"), "Session-Timeout");
  EXPECT_EQ(value_of(stop, "Acct-Output-Octets"), std::to_string(r->download_total));
  EXPECT_EQ(value_of(stop, "Acct-Input-Octets"), std::to_string(r->upload_total));
  EXPECT_EQ(value_of(stop, "Acct-Session-Time"), "4");
  EXPECT_EQ(value_of(stop, "User-Name"), "\"user10\"");
}

TEST_F(sandbox_accounting, EndsOnQuotaAndOnIdle) {
  g_idle_timeout = 2;
  accounting_pass pass({backup_path(), monotonic_seconds});
  // A quota this small runs at 512 kbit from the start.
  client_record* quota = login("10.200.0.12", 0, 100'000);
  client_record* idle = login("10.200.0.11", 0, 0);
  const std::string quota_id = quota->acct_session_id, idle_id = idle->acct_session_id;
  transfer("10.200.0.12", "150K", true);
  transfer("10.200.0.11", "10K", false);
  passes(pass, 1);
  EXPECT_EQ(quota->active, 0);
  EXPECT_EQ(idle->active, 1);
  passes(pass, 2);  // two seconds without a byte from the client
  EXPECT_EQ(idle->active, 0);
  EXPECT_EQ(active_count_get(), 0);
  auto q = wait_requests(quota_id, 2);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(value_of(q[1], "Acct-Terminate-Cause"), "Session-Timeout");
  EXPECT_EQ(value_of(q[1], "Acct-Output-Octets"), std::to_string(quota->download_total));
  auto i = wait_requests(idle_id, 2);
  ASSERT_EQ(i.size(), 2u);
  EXPECT_EQ(value_of(i[1], "Acct-Terminate-Cause"), "Idle-Timeout");
  g_idle_timeout = 900;
}

TEST_F(sandbox_accounting, BackupRestoresSessionsAcrossARestart) {
  accounting_pass pass({backup_path(), monotonic_seconds});
  client_record* r = login("10.200.0.13", 600, 50'000'000);
  const std::string login_id = r->acct_session_id;
  transfer("10.200.0.13", "2M", true);
  for (int i = 0; i < 11; ++i) pass.run(1);  // the eleventh pass writes the file
  const std::uint64_t left = r->quota - (r->download_total + r->upload_total);
  const std::int32_t time_left = r->time_left;
  const std::int32_t session_time_before = r->session_time;
  std::ifstream in(backup_path());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::string fields =
      strfmt("user13|10.200.0.13|AA-BB-CC-DD-EE-13|8192kbit|4096kbit|%d|%llu|Linux @", time_left,
             static_cast<unsigned long long>(left));
  EXPECT_EQ(line.substr(0, fields.size()), fields);
  const std::uint64_t down_before = r->download_total;

  // A new daemon with the rules still in place: same user, limits and totals, nothing charged
  // twice, no second Start.
  fresh_table();  // as a new daemon builds it
  ASSERT_EQ(restore_users_backup(backup_path()), 1);
  accounting_pass after({backup_path(), monotonic_seconds});
  passes(after, 1);
  r = client_table_find_ip("10.200.0.13");
  EXPECT_EQ(r->user, "user13");
  EXPECT_EQ(r->acct_session_id, login_id);  // the same session to RADIUS
  EXPECT_LE(r->time_left, time_left - 1);
  EXPECT_EQ(r->download_total, down_before);
  EXPECT_EQ(r->quota - (r->download_total + r->upload_total), left);
  EXPECT_EQ(sh("iptables-save | grep -c -- '-d 10.200.0.13/32 -j MARK'"), "1\n");
  transfer("10.200.0.13", "1M", true);  // accounting goes on
  passes(after, 1);
  EXPECT_GE(r->download_total, down_before + 1'000'000);

  // A new daemon that finds the firewall incomplete rebuilds it: the restored session gets its
  // rules back and is counted on from the totals of the file.
  const std::string user_start_count =
      sh("grep -rc 'Acct-Status-Type = Start' " + radius_dir.string() + "/log/radacct");
  fresh_table();  // as a new daemon builds it
  hs_stop();
  DoNAT();
  EXPECT_FALSE(connects("10.200.0.13"));
  std::ofstream(backup_path()) << line << "\n";
  ASSERT_EQ(restore_users_backup(backup_path()), 1);
  EXPECT_TRUE(connects("10.200.0.13"));
  accounting_pass rebuilt({backup_path(), monotonic_seconds});
  passes(rebuilt, 1);
  r = client_table_find_ip("10.200.0.13");
  EXPECT_GT(r->download_total, down_before);
  EXPECT_LT(r->download_total, down_before + 100'000u);
  EXPECT_EQ(r->quota, 50'000'000u);
  EXPECT_EQ(sh("grep -rc 'Acct-Status-Type = Start' " + radius_dir.string() + "/log/radacct"),
            user_start_count);

  // Stopping the hotspot ends it with Admin-Reset: the Stop of the session FreeRADIUS saw
  // start, with the time and octets since the login.
  ASSERT_EQ(r->acct_session_id, login_id);
  const std::int32_t session_time = r->session_time;
  hs_stop();
  auto requests = wait_requests(login_id, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(value_of(requests[0], "Acct-Status-Type"), "Start");
  EXPECT_EQ(value_of(requests[1], "Acct-Status-Type"), "Stop");
  EXPECT_EQ(value_of(requests[1], "Acct-Terminate-Cause"), "Admin-Reset");
  EXPECT_EQ(value_of(requests[1], "Acct-Output-Octets"), std::to_string(r->download_total));
  EXPECT_GE(std::stoi(value_of(requests[1], "Acct-Session-Time")), session_time);
  EXPECT_GE(session_time, session_time_before);
  DoNAT();
}

}  // namespace
