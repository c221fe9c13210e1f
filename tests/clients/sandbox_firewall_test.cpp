// Runs inside tests/sandbox/sandbox.sh (--clients 2 --wifi 2): real iptables-legacy and tc in the
// gateway namespace, traffic from the client namespace to the wan namespace.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "client_rules_listing.h"
#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/counter_listing.h"
#include "clients/firewall.h"
#include "clients/kernel_table.h"
#include "clients/rules_internal.h"
#include "clients/walled_garden.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/strutil.h"
#include "eventually.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "rule_lines.h"
#include "sandbox_env.h"

namespace {

struct result {
  int status;
  std::string out;
};

result sh(const std::string& cmd) {
  result r{-1, {}};
  FILE* p = popen(("( " + cmd + " ) 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A TCP connection from a client address to the iperf3 server in the wan namespace.
bool connects(const std::string& from, const std::string& to = "198.51.100.2") {
  return sh(in_client("timeout 10 iperf3 -c " + to + " -B " + from + " -n 1K")).status == 0;
}

// Download (wan -> client) or upload rate in bit/s, measured by iperf3.
enum class direction { download, upload };
double rate_bps(const std::string& client, direction way = direction::download) {
  auto r = sh(in_client("timeout 20 iperf3 -c 198.51.100.2 -B " + client +
                        (way == direction::download ? " -R" : "") + " -t 3 -J"));
  std::smatch m;
  static const std::regex sum_received(
      R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.e+]+))");
  if (!std::regex_search(r.out, m, sum_received)) return -1;
  return std::stod(m[1]);
}

std::string save() { return sh("iptables-save").out; }
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}
std::string table_of(const std::string& saved, const std::string& table) {
  auto b = saved.find("*" + table + "\n");
  if (b == std::string::npos) return "";
  return saved.substr(b, saved.find("COMMIT", b) - b);
}
// The chain jumps of a built-in chain, in order.
std::vector<std::string> jumps(const std::string& saved_table, const std::string& chain) {
  std::vector<std::string> out;
  std::regex re("-A " + chain + " -j ([A-Z_]+)\n");
  for (std::sregex_iterator it(saved_table.begin(), saved_table.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// Normalised rule set: no comments or counters lines.
std::string rule_set(const std::string& saved) {
  std::string out;
  std::istringstream in(saved);
  std::string line;
  while (std::getline(in, line))
    if (!line.starts_with("#"))
      out += std::regex_replace(line, std::regex(R"( \[\d+:\d+\]$)"), "") + "\n";
  return out;
}

// Runs `work` in a thread without `capability` (capabilities are per thread): a daemon without
// the rights to read the kernel's tables. The programs it starts get their rights anew.
void without_capability(int capability, const std::function<void()>& work) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[capability / 32].effective &= ~(1u << (capability % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    work();
  }).join();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The filters and classes of the shaping devices with what the kernel numbers by itself left out:
// filter handles and their order, the empty hash tables a prio keeps, the order of the lines.
std::string shaping_set() {
  std::vector<std::string> entries;
  for (const char* dev : {"br-lan", "wlan0-1", "wlan1-1"}) {
    for (const char* parent : {"1:0", "ffff:0"}) {
      std::istringstream in(sh(strfmt("tc filter show dev %s parent %s", dev, parent)).out);
      std::string line;
      static const std::regex handle(R"( fh [0-9a-f]+:[0-9a-f]*:[0-9a-f]+ order \d+)");
      while (std::getline(in, line)) {
        if (line.starts_with("filter")) {
          bool own = std::regex_search(line, handle);
          entries.push_back(
              own ? strfmt("%s %s ", dev, parent) + std::regex_replace(line, handle, "") : "");
        } else if (!entries.empty() && !entries.back().empty()) {
          entries.back() += "\n" + line;
        }
      }
    }
    std::istringstream classes(sh(strfmt("tc class show dev %s", dev)).out);
    for (std::string line; std::getline(classes, line);) entries.push_back(dev + (" " + line));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries)
    if (!e.empty()) out += e + "\n";
  return out;
}

// Bytes of every counting rule by address, read from "iptables -v -n -x -L" the way the listing
// columns give them (bytes second, source eighth, destination ninth): of `chain` and the address
// block chains below it (their names begin with `blocks`); the larger of two copies.
std::map<std::string, std::uint64_t> listed_counts(const char* chain, std::string_view blocks,
                                                   std::size_t column) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(sh("iptables -v -n -x -t mangle -L").out);
  std::string line;
  bool counted_chain = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() >= 2 && w[0] == "Chain") {
      counted_chain = w[1] == chain || w[1].starts_with(blocks);
      continue;
    }
    if (!counted_chain || w.size() < 9 || w[2] != "MARK" || !is_valid_ipv4(w[column])) continue;
    std::uint64_t& bytes = out[w[column]];
    bytes = std::max<std::uint64_t>(bytes, std::stoull(w[1]));
  }
  return out;
}
std::map<std::string, std::uint64_t> by_address(const std::vector<counter_reading>& readings) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& r : readings) {
    std::uint64_t& bytes = out[ipv4_to_text(r.address)];
    bytes = std::max(bytes, r.bytes);
  }
  return out;
}

struct sandbox_firewall : ::testing::Test {
  hs_config cfg = config_defaults();

  void SetUp() override {
    ASSERT_FALSE(sandbox_env("SANDBOX_CLIENT_NS").empty()) << "run inside tests/sandbox/sandbox.sh";
    g_config = &cfg;
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {"wlan0", "wlan1"};
    g_wan_ifname = "eth1";
    g_total_mem_mb = 128;
    g_login_url = "http://login.varnholt.net/login";
    // What start-up sets up before the hotspot firewall: the walled-garden and admin hooks, and
    // the platform firewall's forwarding rules.
    ASSERT_EQ(
        sh("iptables -t nat -N PRE_ADMIN && iptables -t nat -A PREROUTING -j PRE_ADMIN && "
           "iptables -t nat -N PRE_WHITELIST && iptables -t nat -I PREROUTING -j PRE_WHITELIST && "
           "iptables -N FORW_WHITELIST && iptables -I FORWARD -j FORW_WHITELIST && "
           "for c in forwarding_rule zone_lan_forward zone_wan_forward reject; do iptables -N $c; "
           "done && "
           "iptables -A FORWARD -m comment --comment '!fw3: user chain for forwarding' -j "
           "forwarding_rule && "
           "iptables -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "
           "'!fw3' -j ACCEPT && "
           "iptables -A FORWARD -i br-lan -m comment --comment '!fw3' -j zone_lan_forward && "
           "iptables -A FORWARD -i eth1 -m comment --comment '!fw3' -j zone_wan_forward && "
           "iptables -A FORWARD -m comment --comment '!fw3' -j reject")
            .status,
        0);
    for (const char* a : {"198.51.100.3/24", "198.51.100.4/24", "198.51.100.5/24",
                          "198.51.100.6/24", "198.51.100.7/24"})
      sh(in_wan(std::string("ip addr add ") + a + " dev eth0"));
    ASSERT_EQ(sh(wan_iperf3_server()).status, 0);
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("10.200.0.11", "0xb", "0x4269", "0xb", "0x4269");
    client_table_add("192.168.55.2", "0xc", "0x426a", "0xc", "0x426a");
    ASSERT_TRUE(connects("10.200.0.10", "198.51.100.5"));  // no hotspot yet: forwarding is open
  }
  void TearDown() override { g_config = nullptr; }

  client_record* admit(const char* address, const char* down, const char* up) {
    client_record* r = client_session_start("u", address, address, "AA-BB-CC-DD-EE-FF", down, up, 0,
                                            0, 0, 0, "", 0, 1);
    std::lock_guard lock(firewall_mutex);
    client_allow(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
    return r;
  }
  void remove(client_record* r) {
    {
      std::lock_guard lock(firewall_mutex);
      client_deny(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
    }
    client_session_end(r);
  }
};

TEST_F(sandbox_firewall, StartAdmitRemoveStop) {
  DoNAT();
  std::string s = save();
  std::string nat = table_of(s, "nat"), filter = table_of(s, "filter");
  EXPECT_EQ(jumps(nat, "PREROUTING"),
            (std::vector<std::string>{"PRE_LOGOFF", "PRE_WHITELIST", "PRE_ADMIN", "PRE_HSDEV",
                                      "PRE_HSINIT"}));
  EXPECT_EQ(jumps(nat, "POSTROUTING"), (std::vector<std::string>{"POST_HSDEV"}));
  EXPECT_EQ(jumps(filter, "FORWARD"),
            (std::vector<std::string>{"FORW_HSDEV", "FORW_HSINIT", "FORW_WHITELIST"}));
  EXPECT_NE(filter.find(":FORWARD DROP"), std::string::npos);
  EXPECT_EQ(count(filter, "!fw3"), 0);
  // 6 service accepts, 6 accepts to the RADIUS servers and 2 from them (Disconnect and CoA),
  // one per DNS server, 8 redirects.
  EXPECT_EQ(count(nat, "-A PRE_HSINIT"), 22 + count(nat, "--dport 53 -j ACCEPT"));
  EXPECT_GE(count(nat, "--dport 53 -j ACCEPT"), 1);
  EXPECT_EQ(count(nat,
                  "-A PRE_HSINIT -p tcp -m conntrack --ctstate INVALID,NEW,RELATED,ESTABLISHED -m "
                  "tcp --dport 80 -j REDIRECT --to-ports 8081"),
            1);
  EXPECT_EQ(count(nat, "--dport 443 -j REDIRECT --to-ports 8082"), 2);  // to 10.200.0.1, and logout
  EXPECT_EQ(count(nat, "-A PRE_LOGOFF"), 2);
  EXPECT_EQ(count(nat, "-A PRE_HSDEV -s 192.168.55.0/24 -i wlan0-1 -j ACCEPT"), 1);
  EXPECT_EQ(count(filter, "-A FORW_HSDEV -d 192.168.56.0/24 -o wlan1-1 -j ACCEPT"), 1);
  EXPECT_EQ(count(nat, "-A PRE_WHITELIST -d 198.51.100.2/32"), 1);  // the login host
  EXPECT_EQ(count(nat, "-A PRE_WHITELIST -d 192.0.2.10/32"), 1);
  EXPECT_EQ(count(filter, "-A FORW_WHITELIST -s 192.0.2.11/32 -j ACCEPT"), 1);
  std::string qdiscs = sh("tc qdisc show").out;
  for (const char* dev : {"br-lan", "wlan0-1", "wlan1-1"}) {
    EXPECT_NE(qdiscs.find(std::string("qdisc htb 1: dev ") + dev + " root"), std::string::npos)
        << dev;
    EXPECT_NE(qdiscs.find(std::string("qdisc ingress ffff: dev ") + dev), std::string::npos) << dev;
  }
  // The login host is in the walled garden, so the client reaches it before login; any other
  // outside address is held.
  EXPECT_TRUE(connects("10.200.0.10", "198.51.100.2"));
  EXPECT_FALSE(connects("10.200.0.10", "198.51.100.5"));

  client_record* a = admit("10.200.0.10", "1024kbit", "512kbit");
  client_record* b = admit("10.200.0.11", "2048kbit", "1024kbit");
  s = save();
  // Each rule in the chain of its /27 block, reached from the chain of its /22.
  EXPECT_EQ(count(s,
                  "-A HS_UP_10.200.0.0_27 -s 10.200.0.10/32 -j MARK --set-xmark "
                  "0x4268/0xffffffff"),
            1);
  EXPECT_EQ(count(s, "-A HS_DN_10.200.0.0_27 -d 10.200.0.11/32 -j MARK --set-xmark 0xb/0xffffffff"),
            1);
  EXPECT_EQ(count(s, "-A HS_PRE_10.200.0.0_27 -s 10.200.0.10/32 -j ACCEPT"), 1);
  EXPECT_EQ(count(s, "-A HS_FWD_10.200.0.0_27 -d 10.200.0.11/32 -j ACCEPT"), 1);
  EXPECT_EQ(count(s, "-A PREROUTING -s 10.200.0.0/22 -j HS_UP_10.200.0.0_22"), 1);
  EXPECT_EQ(count(s, "-A HS_FWS_10.200.0.0_22 -s 10.200.0.0/27 -j HS_FWS_10.200.0.0_27"), 1);
  std::string classes = sh("tc -s class show dev br-lan").out;
  EXPECT_NE(classes.find("class htb 1:a root prio 0 rate 1024Kbit ceil 1024Kbit"),
            std::string::npos)
      << classes;
  EXPECT_NE(classes.find("class htb 1:b root prio 0 rate 2048Kbit ceil 2048Kbit"),
            std::string::npos)
      << classes;
  std::string filters = sh("tc filter show dev br-lan").out;
  EXPECT_EQ(count(filters, "flowid 1:a"), 1);
  EXPECT_EQ(count(filters, "flowid 1:b"), 1);
  EXPECT_EQ(count(filters, "match 0ac8000a/ffffffff at 16"), 1);

  EXPECT_TRUE(connects("10.200.0.10", "198.51.100.5"));
  double rate = rate_bps("10.200.0.10");
  EXPECT_GT(rate, 300e3);
  EXPECT_LT(rate, 2e6) << "1024kbit class not enforced";

  remove(a);
  s = save();
  EXPECT_EQ(count(s, "10.200.0.10/32"), 0) << s;
  EXPECT_EQ(count(s, "10.200.0.11/32"), 6);
  classes = sh("tc -s class show dev br-lan").out;
  EXPECT_EQ(classes.find("class htb 1:a "), std::string::npos) << classes;
  EXPECT_NE(classes.find("class htb 1:b root prio 0 rate 2048Kbit ceil 2048Kbit"),
            std::string::npos)
      << classes;
  filters = sh("tc filter show dev br-lan").out;
  EXPECT_EQ(count(filters, "flowid 1:a"), 0) << filters;
  EXPECT_EQ(count(filters, "flowid 1:b"), 1) << filters;
  EXPECT_FALSE(connects("10.200.0.10", "198.51.100.5"));
  EXPECT_TRUE(connects("10.200.0.11", "198.51.100.5"));
  rate = rate_bps("10.200.0.11");
  EXPECT_GT(rate, 600e3);
  EXPECT_LT(rate, 3.5e6) << "the other session lost its 2048kbit shaping";
  // A second and third removal, as callers of the three-call convention make, change nothing.
  {
    std::lock_guard lock(firewall_mutex);
    client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
    client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  }
  EXPECT_EQ(rule_set(save()), rule_set(s));
  EXPECT_EQ(count(sh("tc filter show dev br-lan").out, "flowid 1:b"), 1);

  active_count_set(1);
  hs_stop();
  EXPECT_EQ(b->active, 0);
  EXPECT_EQ(active_count_get(), 0);
  s = save();
  nat = table_of(s, "nat");
  filter = table_of(s, "filter");
  for (const char* chain :
       {"PRE_HSINIT", "PRE_HSDEV", "POST_HSDEV", "PRE_LOGOFF", "FORW_HSINIT", "FORW_HSDEV"})
    EXPECT_EQ(s.find(chain), std::string::npos) << chain;
  EXPECT_EQ(s.find("HS_"), std::string::npos) << "a block chain or its jump is left";
  EXPECT_EQ(count(s, "10.200.0.11"), 0);
  EXPECT_NE(filter.find(":FORWARD ACCEPT"), std::string::npos);
  EXPECT_EQ(count(filter, "!fw3"), 5);
  EXPECT_EQ(jumps(nat, "PREROUTING"), (std::vector<std::string>{"PRE_WHITELIST", "PRE_ADMIN"}));
  EXPECT_EQ(count(s, "-A PRE_WHITELIST"), 0);
  EXPECT_EQ(count(s, "-A FORW_WHITELIST"), 0);
  qdiscs = sh("tc qdisc show").out;
  EXPECT_EQ(qdiscs.find("htb"), std::string::npos) << qdiscs;
  EXPECT_EQ(qdiscs.find("ingress"), std::string::npos) << qdiscs;
}

// Upload is shaped by one ingress policer per session. This kernel has no police action
// (act_police), so tc refuses the filter here: the policer command the gateway sent is checked
// always, the upload rate only where the filter was taken.
TEST_F(sandbox_firewall, UploadIsPolicedPerSession) {
  DoNAT();
  std::string sent;
  {
    recording_runner recorder(recording_runner::passing_on);
    admit("10.200.0.10", "2048kbit", "512kbit");
    for (const auto& r : recorder.records()) sent += r.command + "\n" + r.input;
  }
  // An assertion: a failure must end the test before it can report itself skipped.
  ASSERT_NE(sent.find("filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
                      "10.200.0.10 police rate 512kbit burst 96kbit drop flowid ffff:0x4268\n"),
            std::string::npos)
      << sent;
  if (sh("tc filter show dev br-lan parent ffff:").out.find("police") == std::string::npos)
    GTEST_SKIP() << "no police action (act_police) in this kernel: the upload policer cannot be "
                    "loaded, so the upload rate is not measured";
  const double rate = rate_bps("10.200.0.10", direction::upload);
  EXPECT_GT(rate, 150e3);
  EXPECT_LT(rate, 1e6) << "512kbit policer not enforced";
}

TEST_F(sandbox_firewall, WalledGardenAndDeviceWhitelist) {
  std::ofstream("/etc/hosts", std::ios::app)
      << "198.51.100.4\tgarden.test\n198.51.100.6\tmulti.test\n198.51.100.7\tmulti.test\n";
  write_file("/etc/whitelist.txt", "#VARNHOLT\n*.varnholt.net\n#########\n 198.51.100.3 \n");
  write_file("/etc/devwhitelist.txt", "10.200.0.11\nAA-BB-CC-DD-EE-FF\n");
  DoNAT();
  walled_garden_entry(kWalledGardenAdd, "garden.test");
  walled_garden_entry(kWalledGardenAdd, "multi.test");
  walled_garden_entry(kWalledGardenAdd, "198.51.100.3");  // a second time: still one copy
  std::string s = save();
  for (const char* a : {"198.51.100.3", "198.51.100.4", "198.51.100.6", "198.51.100.7"}) {
    EXPECT_EQ(count(s, std::string("-A PRE_WHITELIST -d ") + a + "/32"), 1) << a;
    EXPECT_EQ(count(s, std::string("-A FORW_WHITELIST -s ") + a + "/32 -j ACCEPT"), 1) << a;
    EXPECT_EQ(count(s, std::string("-A FORW_WHITELIST -d ") + a + "/32 -j ACCEPT"), 1) << a;
  }
  // Before login: listed addresses and names open for everyone, nothing else.
  EXPECT_TRUE(connects("10.200.0.10", "198.51.100.3"));
  EXPECT_TRUE(connects("10.200.0.10", "198.51.100.4"));
  EXPECT_TRUE(connects("10.200.0.10", "198.51.100.7"));
  EXPECT_FALSE(connects("10.200.0.10", "198.51.100.5"));
  // The device whitelist: the address line passes without login, the MAC line joins the list.
  EXPECT_EQ(count(s, "-A HS_PRE_10.200.0.0_27 -s 10.200.0.11/32 -j ACCEPT"), 1);
  EXPECT_TRUE(connects("10.200.0.11", "198.51.100.5"));
  {
    std::lock_guard lock(mac_whitelist_mutex);
    EXPECT_NE(mac_whitelist_find("aa:bb:cc:dd:ee:ff"), nullptr);
    EXPECT_EQ(mac_whitelist_count(), 1u);
  }
  EXPECT_TRUE(eventually([] {
    return count(sh("cat \"$SANDBOX_SYSLOG\"").out,
                 "VarnholtInf: 0: ADDED MAC 'aa:bb:cc:dd:ee:ff' IN WHITELIST") == 1;
  })) << sh("cat \"$SANDBOX_SYSLOG\"").out;

  hs_stop();
  s = save();
  EXPECT_EQ(count(s, "198.51.100.3/32"), 0);  // from the file: removed
  EXPECT_EQ(count(s, "198.51.100.2/32"), 0);  // the login host: removed
  EXPECT_EQ(count(s, "198.51.100.4/32"), 3);  // added by name outside the start: stays
  EXPECT_EQ(count(s, "10.200.0.11"), 0);
  std::lock_guard lock(mac_whitelist_mutex);
  EXPECT_EQ(mac_whitelist_count(), 0u);
}

TEST_F(sandbox_firewall, LongCommentKeepsTheRulePairWhole) {
  std::string name(300, 'h');
  auto pair_with = [&](const char* op, const std::string& comment_arg) {
    int a =
        iptables_command(std::string(op) + " FORW_WHITELIST -d 198.51.100.9 -m comment --comment " +
                         comment_arg + " -j ACCEPT");
    int b = iptables_command(std::string("-t nat ") + op +
                             " PRE_WHITELIST -d 198.51.100.9 -m comment --comment " + comment_arg +
                             " -j ACCEPT");
    return std::make_pair(a, b);
  };
  EXPECT_EQ(pair_with("-I", iptables_comment_arg(name)), std::make_pair(0, 0));
  // Both rules hold exactly the text the helper made, so it also finds and deletes them.
  std::string cut(255, 'h');
  EXPECT_EQ(count(save(), "-d 198.51.100.9/32 -m comment --comment " + cut + " -j ACCEPT"), 2);
  EXPECT_EQ(pair_with("-D", iptables_comment_arg(name)), std::make_pair(0, 0));
  EXPECT_EQ(count(save(), "198.51.100.9"), 0);
  // Shell syntax in a name stays text: the file it would make never appears.
  const std::string probe = "/tmp/varnholt-quote-probe";
  std::remove(probe.c_str());
  EXPECT_EQ(pair_with("-I", iptables_comment_arg("it's $(touch " + probe + ") a `name`")),
            std::make_pair(0, 0));
  EXPECT_FALSE(std::ifstream(probe).good());
  EXPECT_EQ(count(save(), "--comment \"it\\'s $(touch " + probe + ") a `name`\""),
            2);  // as iptables-save prints it
}

TEST_F(sandbox_firewall, BatchesGiveTheRuleSetOfOneByOne) {
  write_file("/etc/devwhitelist.txt", "10.200.0.11\n");
  sh("iptables -t mangle -S >/dev/null");  // the mangle table exists in both runs
  std::string baseline = save();
  DoNAT();
  client_record* a = admit("10.200.0.10", "1024kbit", "512kbit");
  admit("192.168.55.2", "2048kbit", "1024kbit");
  // What the removal lists: the replay below builds the same filters, so they get the same handles.
  const std::string root_filters = sh("tc filter show dev br-lan parent 1:0").out;
  const std::string ingress_filters = sh("tc filter show dev br-lan parent ffff:0").out;
  remove(a);
  std::string batched = rule_set(save());
  std::string batched_tc = sh("tc filter show; tc class show dev br-lan; tc class show dev "
                              "wlan0-1; tc class show dev wlan1-1")
                               .out;

  // Record the same run's commands, then replay them one process each on the baseline.
  hs_stop();
  std::vector<std::string> lines;
  {
    recording_runner rr;
    rr.answer("dhcp.lan.dhcp_option", sh("uci -q get dhcp.lan.dhcp_option").out);
    rr.answer("wireless.guest0.encryption", sh("uci -q get wireless.guest0.encryption").out);
    // The listing as the admission chains' placement reads it: the first batch has put the
    // logout chain on top of PREROUTING by then.
    std::string listed = baseline;
    const std::size_t first = listed.find("-A PREROUTING ", listed.find("*nat"));
    if (first != std::string::npos) listed.insert(first, "-A PREROUTING -j PRE_LOGOFF\n");
    rr.answer("iptables-save", listed);
    DoNAT();
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("192.168.55.2", "0xc", "0x426a", "0xc", "0x426a");
    admit("10.200.0.10", "1024kbit", "512kbit");
    admit("192.168.55.2", "2048kbit", "1024kbit");
    lines = rule_lines(rr);
  }
  {
    recording_runner rr;
    rr.answer("iptables-save", client_rules_listing({{"10.200.0.10", "0x4268", "0xa"}}));
    rr.answer("tc filter show dev br-lan parent 1:0", root_filters);
    rr.answer("tc filter show dev br-lan parent ffff:0", ingress_filters);
    // The removal reads what the runner answers, not the kernel's tables as they stand now.
    clients_detail::set_rule_reads(clients_detail::rule_reads::listings_only);
    remove(client_table_find_ip("10.200.0.10"));
    clients_detail::set_rule_reads(clients_detail::rule_reads::kernel_first);
    for (auto& l : rule_lines(rr)) lines.push_back(std::move(l));
  }
  // hs_stop left the baseline's rule set (chains of the start-up, platform rules) in place.
  ASSERT_EQ(rule_set(save()), rule_set(baseline));
  for (const auto& l : lines) {
    if (!l.starts_with("iptables ") && !l.starts_with("tc ")) continue;  // listings, uci, insmod
    sh(l);
  }
  EXPECT_EQ(rule_set(save()), batched);
  EXPECT_EQ(sh("tc filter show; tc class show dev br-lan; tc class show dev wlan0-1; tc class show "
               "dev wlan1-1")
                .out,
            batched_tc);
}

// Removal deletes one session's rules, class and filters (by handle) and the slow-down changes one
// session's class and policer, leaving the rest alone. Held against the removal and slow-down
// that clear the shaping of every session and add it again, command by command, after each step
// of the same series of admissions, slow-downs and removals.
TEST_F(sandbox_firewall, RemovalLeavesTheRuleSetOfTheRebuild) {
  client_table_add("10.200.0.12", "0xd", "0x426b", "0xd", "0x426b");
  client_table_add("192.168.56.3", "0xe", "0x426c", "0xe", "0x426c");
  enum class act { admit, remove, slow_down };
  struct step {
    act what;
    const char* address;
  };
  const step series[] = {
      {act::admit, "10.200.0.10"},      {act::admit, "10.200.0.11"},   {act::admit, "192.168.55.2"},
      {act::admit, "10.200.0.12"},      {act::remove, "10.200.0.11"},  {act::admit, "192.168.56.3"},
      {act::slow_down, "10.200.0.12"},  {act::remove, "10.200.0.10"},  {act::admit, "10.200.0.11"},
      {act::slow_down, "192.168.55.2"}, {act::remove, "192.168.55.2"}, {act::remove, "10.200.0.12"},
      {act::remove, "10.200.0.11"},     {act::remove, "192.168.56.3"}};
  auto rates_of = [](const std::string& a) {
    return a.ends_with(".10")   ? std::make_pair("1024kbit", "512kbit")
           : a.ends_with(".11") ? std::make_pair("2048kbit", "1024kbit")
                                : std::make_pair("4096kbit", "100kbit");
  };
  using road = std::function<void(client_record*)>;
  auto run = [&](const road& deny, const road& slow_down) {
    std::vector<std::string> states;
    DoNAT();
    for (const auto& [what, address] : series) {
      client_record* r = client_table_find_ip(address);
      if (what == act::admit) {
        auto [down, up] = rates_of(address);
        admit(address, down, up);
      } else if (what == act::remove) {
        {
          std::lock_guard lock(firewall_mutex);
          for (int i = 0; i < 3; ++i) deny(r);  // the three calls that end a session's rules
        }
        client_session_end(r);
      } else {
        r->download_text = r->upload_text = kSlowRateText;  // as the accounting pass does
        std::lock_guard lock(firewall_mutex);
        slow_down(r);
      }
      states.push_back(rule_set(save()) + shaping_set());
    }
    hs_stop();
    return states;
  };

  // The daemon's road reads the rule copies and filter handles from the kernel, or, where it
  // cannot, with iptables-save and tc: both leave the same rule sets.
  using clients_detail::rule_reads;
  std::map<rule_reads, std::vector<std::string>> daemon_roads;
  for (rule_reads reads : {rule_reads::kernel_first, rule_reads::listings_only}) {
    clients_detail::set_rule_reads(reads);
    int listings = 0;
    daemon_roads[reads] = run(
        [&](client_record* r) {
          recording_runner rr(recording_runner::passing_on);
          client_deny(r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag, 0);
          for (const auto& c : rr.commands())
            listings += c.starts_with("iptables-save") || c.starts_with("tc filter show");
        },
        [](client_record* r) {
          rule_batch batch;
          clients_detail::reshape_into(
              batch, {r->address, r->download_text, r->upload_text, r->class_tag, r->mark_tag});
        });
    EXPECT_EQ(listings == 0, reads == rule_reads::kernel_first) << listings;
  }
  clients_detail::set_rule_reads(rule_reads::kernel_first);
  EXPECT_EQ(daemon_roads[rule_reads::kernel_first], daemon_roads[rule_reads::listings_only]);
  const auto& daemon = daemon_roads[rule_reads::kernel_first];
  // The rebuild, one command each: every running session's policer, filter and class deleted,
  // then those of every running session but `gone` added again in list order.
  auto rebuild = [](const client_record* gone) {
    auto devices_of = [](const client_record& r) {
      return r.address.starts_with("10.200.") ? std::vector<std::string>{"br-lan"}
                                              : std::vector<std::string>{"wlan0-1", "wlan1-1"};
    };
    for (client_record* r = client_table_head(); r; r = r->next) {
      if (!address_session_running(*r)) continue;
      for (const auto& d : devices_of(*r)) {
        const char* dev = d.c_str();
        const char* a = r->address.c_str();
        sh(
            strfmt("tc filter del dev %s parent ffff:0 protocol ip prio 50 u32 match ip src %s "
                   "police rate %s burst %dkbit drop flowid ffff:%s",
                   dev, a, r->upload_text.c_str(), policer_burst_kbit(r->upload_text),
                   r->mark_tag.c_str()));
        sh(
            strfmt("tc filter del dev %s parent 1:0 protocol ip  prio 1 u32 match ip dst %s flowid "
                   "1:%s",
                   dev, a, r->class_tag.c_str()));
        sh(strfmt("tc class del dev %s parent 1:0 classid 1:%s htb rate %s ceil %s", dev,
                  r->class_tag.c_str(), r->download_text.c_str(), r->download_text.c_str()));
      }
    }
    for (client_record* r = client_table_head(); r; r = r->next) {
      if (!address_session_running(*r) || r == gone) continue;
      for (const auto& d : devices_of(*r)) {
        const char* dev = d.c_str();
        const char* a = r->address.c_str();
        sh(strfmt("tc class add dev %s parent 1:0 classid 1:%s htb rate %s ceil %s", dev,
                  r->class_tag.c_str(), r->download_text.c_str(), r->download_text.c_str()));
        sh(
            strfmt("tc filter add dev %s parent 1:0 protocol ip  prio 1 u32 match ip dst %s flowid "
                   "1:%s",
                   dev, a, r->class_tag.c_str()));
        sh(
            strfmt("tc filter add dev %s parent ffff:0 protocol ip prio 50 u32 match ip src %s "
                   "police rate %s burst %dkbit drop flowid ffff:%s",
                   dev, a, r->upload_text.c_str(), policer_burst_kbit(r->upload_text),
                   r->mark_tag.c_str()));
      }
    }
  };
  auto reference = run(
      [&](client_record* gone) {
        rebuild(gone);
        // Each rule out of its /27 chain; a chain left empty goes, with its jump, up to the /22.
        const char* a = gone->address.c_str();
        const std::uint32_t n = *parse_ipv4(gone->address);
        struct kind {
          const char *table, *base, *side, *prefix;
          std::string target;
        };
        const kind kinds[] = {
            {"mangle", "PREROUTING", "-s", "HS_UP_", "MARK --set-mark " + gone->mark_tag},
            {"mangle", "POSTROUTING", "-d", "HS_DN_", "MARK --set-mark " + gone->class_tag},
            {"nat", "PRE_HSDEV", "-s", "HS_PRE_", "ACCEPT"},
            {"nat", "POST_HSDEV", "-d", "HS_POST_", "ACCEPT"},
            {"filter", "FORW_HSDEV", "-s", "HS_FWS_", "ACCEPT"},
            {"filter", "FORW_HSDEV", "-d", "HS_FWD_", "ACCEPT"}};
        for (const kind& k : kinds) {
          const std::string block27 = ipv4_to_text(n & ~0x1fu), block22 = ipv4_to_text(n & ~0x3ffu);
          const std::string leaf = k.prefix + block27 + "_27", mid = k.prefix + block22 + "_22";
          sh(strfmt("iptables -t %s -D %s %s %s -j %s", k.table, leaf.c_str(), k.side, a,
                    k.target.c_str()));
          auto empty = [&](const std::string& chain) {
            return sh(strfmt("iptables -t %s -S %s | wc -l", k.table, chain.c_str())).out == "1\n";
          };
          if (!empty(leaf)) continue;
          sh(strfmt("iptables -t %s -D %s %s %s/27 -j %s; iptables -t %s -X %s", k.table,
                    mid.c_str(), k.side, block27.c_str(), leaf.c_str(), k.table, leaf.c_str()));
          if (!empty(mid)) continue;
          sh(strfmt("iptables -t %s -D %s %s %s/22 -j %s; iptables -t %s -X %s", k.table, k.base,
                    k.side, block22.c_str(), mid.c_str(), k.table, mid.c_str()));
        }
      },
      [&](client_record*) { rebuild(nullptr); });
  ASSERT_EQ(daemon.size(), reference.size());
  for (std::size_t i = 0; i < daemon.size(); ++i)
    EXPECT_EQ(daemon[i], reference[i]) << "after step " << i + 1 << " of the series";
  // The series shaped what it should: a main-LAN class before and after its slow-down, none at
  // the end.
  EXPECT_NE(daemon[3].find("br-lan class htb 1:d root prio 0 rate 4096Kbit"), std::string::npos)
      << daemon[3];
  EXPECT_NE(daemon[6].find("br-lan class htb 1:d root prio 0 rate 512Kbit"), std::string::npos)
      << daemon[6];
  EXPECT_NE(daemon[3].find("br-lan 1:0 filter protocol ip pref 1 u32 chain 0 key ht 800 bkt 0"),
            std::string::npos)
      << daemon[3];
  EXPECT_EQ(daemon.back().find("class htb"), std::string::npos) << daemon.back();
  for (const auto& [what, address] : series)
    EXPECT_EQ(daemon.back().find(std::string(address) + "/32"), std::string::npos) << address;
}

// The copies of a client's rules the kernel's tables hold are the ones iptables-save prints as
// the rules' own text: second copies count, rules that only look alike (another interface,
// protocol, mask, mark, verdict or chain, a match, a negation) do not; copies in the chains the
// block chains hang off count as the earlier layout's. 10.200.0.11 shares 10.200.0.10's block
// chains and has no rule in them.
TEST_F(sandbox_firewall, KernelCountsTheRuleCopiesIptablesSaveCounts) {
  auto rules = clients_detail::client_rules_of({"10.200.0.10", "", "", "0xa", "0x4268"});
  for (auto& r : clients_detail::client_rules_of({"10.200.0.11", "", "", "0xb", "0x4269"}))
    rules.push_back(std::move(r));
  // Before the firewall is up this namespace has no legacy mangle table: the copies are counted
  // with iptables-save, and counting does not set the table up.
  auto has_mangle = [] {
    return sh("cat /proc/net/ip_tables_names").out.find("mangle") != std::string::npos;
  };
  ASSERT_FALSE(has_mangle());
  {
    recording_runner rr(recording_runner::passing_on);
    EXPECT_EQ(clients_detail::rule_copies(rules), std::vector<int>(rules.size()));
    EXPECT_EQ(rr.commands(), std::vector<std::string>{"iptables-save"});
  }
  EXPECT_FALSE(has_mangle());
  DoNAT();
  admit("10.200.0.10", "1024kbit", "512kbit");
  for (const char* rule : {
           "-t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4268",
           "-t mangle -A HS_UP_10.200.0.0_27 -i br-lan -s 10.200.0.10 -j MARK --set-mark 0x4268",
           "-t mangle -A HS_UP_10.200.0.0_27 -p udp -s 10.200.0.10 -j MARK --set-mark 0x4268",
           "-t mangle -A HS_UP_10.200.0.0_27 -s 10.200.0.10 -m comment --comment x -j MARK "
           "--set-mark 0x4268",
           "-t mangle -A HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-xmark 0x4268/0xffff",
           "-t mangle -A HS_UP_10.200.0.0_27 -s 10.200.0.10 -d 198.51.100.2 -j MARK --set-mark "
           "0x4268",
           "-t mangle -A PREROUTING -s 10.200.0.10 -j MARK --set-mark 0x4268",
           "-t mangle -A HS_DN_10.200.0.0_27 ! -d 10.200.0.10 -j MARK --set-mark 0xa",
           "-t mangle -A HS_DN_10.200.0.0_27 -d 10.200.0.10 -j MARK --set-mark 0xb",
           "-t mangle -A HS_DN_10.200.0.0_27 -d 10.200.0.10/31 -j MARK --set-mark 0xa",
           "-t nat -A HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT",
           "-t nat -A HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT",
           "-t nat -A HS_POST_10.200.0.0_27 -d 10.200.0.10 -j RETURN",
           "-A HS_FWS_10.200.0.0_27 -f -s 10.200.0.10 -j ACCEPT",
           "-A HS_FWD_10.200.0.0_27 -d 10.200.0.10 -o eth1 -j ACCEPT",
           "-A FORW_HSDEV -s 10.200.0.10 -j ACCEPT",
           "-A FORWARD -s 10.200.0.10 -j ACCEPT",
       })
    ASSERT_EQ(iptables_command(rule), 0) << rule;
  std::optional<std::vector<int>> kernel;
  {
    recording_runner rr(recording_runner::passing_on);
    kernel = clients_detail::rule_copies(rules);
    EXPECT_TRUE(rr.commands().empty()) << rr.commands().front();
  }
  auto listing = clients_detail::read_iptables_listing();
  ASSERT_TRUE(kernel && listing);
  std::vector<int> saved;
  for (const auto& r : rules) saved.push_back(listing->count(r.rule));
  EXPECT_EQ(*kernel, saved);
  // 10.200.0.10's rules in its blocks, then where earlier releases put them (one counting and
  // one accept rule there), then 10.200.0.11's.
  std::vector<int> expected = {2, 1, 3, 1, 1, 1, 1, 0, 0, 0, 1, 0};
  expected.resize(24);
  EXPECT_EQ(saved, expected);
  // Without the rights to read the kernel's tables, the same counts come from iptables-save.
  without_capability(CAP_NET_ADMIN, [&] {
    recording_runner rr(recording_runner::passing_on);
    EXPECT_EQ(clients_detail::rule_copies(rules), saved);
    EXPECT_EQ(rr.commands(), std::vector<std::string>{"iptables-save"});
  });
  hs_stop();
}

std::string filters_text(const std::vector<clients_detail::tc_filter>& filters) {
  std::string out;
  for (const auto& f : filters) {
    out += strfmt("pref %d fh %s", f.prio, f.handle.c_str());
    for (const auto& m : f.matches) out += strfmt(" %08x/%08x@%d", m.key, m.mask, m.offset);
    out += "\n";
  }
  return out;
}

// The kernel's dump of a device's filters gives what "tc filter show" lists: every filter with
// its prio, handle and keys, hash tables passed over, keys of another form marked as such.
TEST_F(sandbox_firewall, FilterDumpGivesTheFiltersTheListingGives) {
  DoNAT();
  admit("10.200.0.10", "1024kbit", "512kbit");
  admit("10.200.0.11", "2048kbit", "1024kbit");
  admit("192.168.55.2", "1024kbit", "1024kbit");
  for (const char* filter : {
           "tc filter add dev br-lan parent 1:0 protocol ip prio 1 u32 match ip dst 10.200.0.10 "
           "flowid 1:0xa",
           "tc filter add dev br-lan parent 1:0 protocol ip prio 1 u32 match ip dst 10.200.0.10 "
           "match ip dport 80 0xffff flowid 1:0xa",
           "tc filter add dev br-lan parent 1:0 protocol ip prio 7 u32 match ip dst 10.200.0.10 "
           "flowid 1:0xa",
           "tc filter add dev br-lan parent 1:0 protocol ip prio 1 u32 match u32 0x0ac8000a "
           "0xffffffff at nexthdr+16 flowid 1:0xa",
           "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
           "10.200.0.10 flowid ffff:1",
           "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
           "10.200.0.11 flowid ffff:2",
       })
    ASSERT_EQ(sh(filter).status, 0) << filter;
  for (const char* dev : {"br-lan", "wlan1-1", "eth1"}) {
    for (const char* parent : {"1:0", "ffff:0"}) {
      auto dumped = clients_detail::dump_tc_filters(dev, parent);
      auto listed = clients_detail::list_tc_filters(dev, parent);
      ASSERT_TRUE(dumped && listed) << dev << " " << parent;
      EXPECT_EQ(filters_text(*dumped), filters_text(*listed)) << dev << " " << parent;
    }
  }
  auto root = clients_detail::dump_tc_filters("br-lan", "1:0");
  EXPECT_EQ(root->size(), 6u) << filters_text(*root);
  EXPECT_FALSE(clients_detail::dump_tc_filters("no-such-dev", "1:0"));
  hs_stop();
}

// The counters the pass reads from one saved mangle table are the ones the chain listings show,
// to the byte, for real traffic and for rules of every shape the listings count or pass over.
TEST_F(sandbox_firewall, CounterReadGivesTheTotalsOfTheListings) {
  DoNAT();
  admit("10.200.0.10", "8192kbit", "8192kbit");
  admit("10.200.0.11", "8192kbit", "8192kbit");
  for (const char* rule :
       {"-t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.11 -j MARK --set-mark 0x4269",  // a copy
        "-t mangle -A POSTROUTING -d 10.200.0.0/24 -j MARK --set-mark 0x99",
        "-t mangle -A PREROUTING ! -s 10.200.0.10 -j MARK --set-mark 0x98",
        "-t mangle -A POSTROUTING -o br-lan -p tcp -d 10.200.0.10 -m comment --comment "
        "'-d 10.200.0.11 x' -j MARK --set-mark 0x97",
        "-t mangle -A POSTROUTING -d 10.200.0.11 -j ACCEPT"})
    ASSERT_EQ(iptables_command(rule), 0) << rule;
  for (const char* client : {"10.200.0.10", "10.200.0.11"}) {
    ASSERT_EQ(
        sh(in_client(strfmt("timeout 20 iperf3 -c 198.51.100.5 -B %s -n 2M -R", client))).status,
        0);
    ASSERT_EQ(
        sh(in_client(strfmt("timeout 20 iperf3 -c 198.51.100.5 -B %s -n 700K", client))).status, 0);
  }
  // Read while nothing flows: the listings before and after the save agree.
  auto down = listed_counts("POSTROUTING", kDownloadBlockPrefix, 8),
       up = listed_counts("PREROUTING", kUploadBlockPrefix, 7);
  std::string saved = sh("iptables-save -c -t mangle").out;
  ASSERT_EQ(listed_counts("POSTROUTING", kDownloadBlockPrefix, 8), down);
  ASSERT_EQ(listed_counts("PREROUTING", kUploadBlockPrefix, 7), up);

  counter_listing read = parse_counter_listing(saved);
  EXPECT_EQ(by_address(read.download), down);
  EXPECT_EQ(by_address(read.upload), up);
  // The kernel's table gives the same readings, rule by rule and in the same order.
  std::string error;
  auto mangle = read_kernel_table("mangle", error);
  ASSERT_TRUE(mangle) << error;
  auto kernel = kernel_counting_rules(mangle->info(), mangle->entries());
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->download, read.download);
  EXPECT_EQ(kernel->upload, read.upload);
  ASSERT_EQ(listed_counts("POSTROUTING", kDownloadBlockPrefix, 8), down);
  {
    // The pass's reader takes the kernel's road here: no listing command is run.
    recording_runner rr(recording_runner::passing_on);
    auto counters = counter_reader(counter_road::kernel_first).read();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->download, read.download);
    EXPECT_TRUE(rr.commands().empty()) << rr.commands().front();
  }
  ASSERT_EQ(down.count("10.200.0.10"), 1u);
  EXPECT_GE(down["10.200.0.10"], 2'000'000u);
  EXPECT_GE(up["10.200.0.11"], 700'000u);
  EXPECT_EQ(down.size(), 2u);           // the subnet rule and the ACCEPT are passed over
  EXPECT_EQ(read.download.size(), 3u);  // 10.200.0.10 twice: its own rule and the commented one
  EXPECT_EQ(read.upload.size(), 3u);    // 10.200.0.11 twice, the negated rule passed over
  hs_stop();
}

// Where the legacy tables do not hold the firewall's chains (its rules went to nf_tables) or the
// kernel refuses the read, the counters come from the listing command, with one log line however
// many passes read them.
TEST_F(sandbox_firewall, CountersTheKernelCannotGiveAreReadWithTheListing) {
  ASSERT_EQ(sh("iptables -t mangle -A POSTROUTING -d 10.200.0.10 -j MARK --set-mark 0xa").status,
            0);
  log_capture logs;
  counter_reader reader(counter_road::kernel_first);
  const std::string listing =
      "*mangle\n[47:4711] -A POSTROUTING -d 10.200.0.11/32 -j MARK --set-xmark 0xb/0xffffffff\n"
      "COMMIT\n";
  for (int pass = 0; pass < 3; ++pass) {
    recording_runner rr;
    rr.answer(kCounterListingCommand, listing);
    auto counters = reader.read();
    ASSERT_TRUE(counters);
    ASSERT_EQ(counters->download.size(), 1u);
    EXPECT_EQ(ipv4_to_text(counters->download[0].address), "10.200.0.11");
    EXPECT_EQ(counters->download[0].bytes, 4711u);
    EXPECT_EQ(rr.commands(), std::vector<std::string>{kCounterListingCommand});
  }
  int lines = 0;
  for (const auto& [priority, text] : logs.lines())
    lines += text.find("accounting: counters are read with \"iptables-save -c -t mangle\": the "
                       "legacy filter table has no FORW_HSDEV chain") != std::string::npos;
  EXPECT_EQ(lines, 1);
  // Once the firewall is built in the legacy tables, the kernel's table is read.
  DoNAT();
  recording_runner rr(recording_runner::passing_on);
  auto counters = reader.read();
  ASSERT_TRUE(counters);
  ASSERT_EQ(counters->download.size(), 1u);
  EXPECT_EQ(ipv4_to_text(counters->download[0].address), "10.200.0.10");
  EXPECT_TRUE(rr.commands().empty()) << rr.commands().front();
  // A daemon without the rights to read the kernel's tables (capabilities are per thread, so a
  // thread drops them here): the listing command.
  for (int capability : {CAP_NET_RAW, CAP_NET_ADMIN}) {
    std::optional<counter_listing> unprivileged;
    std::vector<std::string> commands;
    without_capability(capability, [&] {
      recording_runner recorder(recording_runner::passing_on);
      unprivileged = counter_reader(counter_road::kernel_first).read();
      commands = recorder.commands();
    });
    ASSERT_TRUE(unprivileged) << capability;
    EXPECT_EQ(unprivileged->download, counters->download) << capability;
    EXPECT_EQ(commands, std::vector<std::string>{kCounterListingCommand}) << capability;
  }
  hs_stop();
}

}  // namespace
