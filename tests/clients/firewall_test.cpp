/*
 * Runs the gateway's firewall build, teardown, walled garden and device whitelist against a runner
 * that records each command as text, then compares those texts with hand-written lists or counts.
 * The fixture points the program's globals at values of its own, sets the name resolver and gives
 * the runner canned answers, so a test sets its inputs, calls one entry point and reads back the
 * recorded lines. Answers stand in for the state of the system: what a test puts in the
 * iptables-save answer decides where chains are inserted and which rules are deleted. Globals and
 * answers must therefore be in place before the call under test.
 */
#include "clients/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "client_rules_listing.h"
#include "clients/client_table.h"
#include "clients/walled_garden.h"
#include "core/config.h"
#include "core/globals.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "rule_lines.h"

namespace {

// Covers the three outcomes the callers must handle: a name with one address, a name with several,
// and a name that does not resolve, which gives an empty list. No DNS query is made.
std::vector<std::string> fake_resolver(std::string_view name) {
  if (name == "login.example.test") return {"192.0.2.50"};
  if (name == "cdn.example.test") return {"203.0.113.1", "203.0.113.2", "203.0.113.3"};
  return {};
}

// The conntrack match as the program writes it. iptables-save may print the same states in another
// order, as the listing in WalledGardenEntryTexts does, so this text is for comparing commands and
// not listings.
const char* const kCt = "-m conntrack --ctstate NEW,ESTABLISHED,RELATED,INVALID";

// GoogleTest builds a new fixture for each test, but the globals it fills outlive it, so SetUp
// assigns them again each time and TearDown takes back the pointer into this object.
struct firewall : ::testing::Test {
  hs_config cfg = config_defaults();
  // Optional so that a test can replace the runner halfway: emplace destroys the old one and
  // starts with no recorded commands and no answers. rr() dereferences it unchecked, so it may be
  // called only after SetUp has filled it.
  std::optional<recording_runner> rr_;
  log_capture logs;

  recording_runner& rr() { return *rr_; }
  const recording_runner& rr() const { return *rr_; }
  // Answers a variant gives win over these: the runner takes the first match.
  void default_answers() {
    // DHCP option 6 lists DNS servers, so these two addresses are where the two sets of port 53
    // rules in expected_build come from.
    rr().answer("dhcp.lan.dhcp_option", std::string("6,10.200.0.1,192.0.2.53\n"));
    // An encrypted guest network gets ACCEPT rules for its whole subnet; the "guest open" variant
    // answers "none" and gets narrower ones.
    rr().answer("wireless.guest0.encryption", std::string("psk2\n"));
  }
  void SetUp() override {
    reset_globals();
    rr_.emplace();
    default_answers();
  }
  // Kept apart from SetUp because BuildVariants calls it before each variant. It rewrites cfg in
  // place, undoing what the previous variant changed. g_hotspot_running is not assigned here, so
  // the test of the guards sets it itself.
  void reset_globals() {
    cfg = config_defaults();
    cfg.rad_server = "192.0.2.10";
    cfg.rad_server2 = "192.0.2.11";
    cfg.enabled_https_redir = 0;
    cfg.dns_web_filtering = 0;
    g_config = &cfg;
    g_wan_ifname = "eth1";
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {"wlan0", "wlan1"};
    // Enough memory for the port 443 rules to be built; the 50 MB variant shows them left out.
    g_total_mem_mb = 128;
    g_login_url = "http://login.example.test/login";
    set_host_resolver(fake_resolver);
    client_table_reset();
  }
  void TearDown() override {
    // The globals must not keep pointing at test data: cfg is a member of the fixture and is gone
    // once the test ends.
    set_host_resolver(nullptr);
    g_config = nullptr;
  }
  std::vector<std::string> lines() const { return rule_lines(rr()); }
  // Counts lines, not occurrences: a line that holds the needle twice adds one. Needles are plain
  // substrings, so several tests lengthen them with the next option to keep similar rules out of
  // the count.
  std::size_t count_with(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Splits commands by the table they act on, keeping their order inside each group.
std::map<std::string, std::vector<std::string>> by_table(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& l : lines) {
    // 12 is the length of "iptables -t ", so "iptables -t nat -A ..." yields the text from 12 up
    // to the next blank, "nat". This test must come before the plain "iptables " one, which would
    // file the line under the default table, filter. "iptables-save" has no blank after "iptables"
    // and falls through to "other", as insmod does.
    std::string key = l.starts_with("iptables -t ") ? l.substr(12, l.find(' ', 12) - 12)
                      : l.starts_with("iptables ")  ? "filter"
                      : l.starts_with("tc ")        ? "tc"
                                                    : "other";
    out[key].push_back(l);
  }
  return out;
}

// The commands DoNAT must give for the values of reset_globals and default_answers; a change to
// either has to be matched here.
std::vector<std::string> expected_build() {
  std::string ct = kCt;
  auto pre = [&](const std::string& rest) {
    return "iptables -t nat -A PRE_HSINIT " + ct + " " + rest;
  };
  std::vector<std::string> v = {
      "iptables -t nat -N PRE_HSINIT",
      "iptables -t nat -A PREROUTING -j PRE_HSINIT",
      pre("-p 6 --dport 22 -i eth1 -j ACCEPT"),
      pre("-p 17 --dport 4445 -i eth1 -j ACCEPT"),
      pre("-p 17 --dport 4446 -i eth1 -j ACCEPT"),
      pre("-p 6 -d 10.200.0.1 --dport 22 -j ACCEPT"),
      pre("-p 6 -d 10.200.0.1 --dport 8080 -j ACCEPT"),
      pre("-p 17 --dport 67 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.10 --dport 1812 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.11 --dport 1812 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.10 --dport 1813 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.11 --dport 1813 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.10 --dport 3799 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.11 --dport 3799 -j ACCEPT"),
      pre("-p 17 -s 192.0.2.10 --dport 3799 -j ACCEPT"),
      pre("-p 17 -s 192.0.2.11 --dport 3799 -j ACCEPT"),
      pre("-p 17 -d 10.200.0.1 --dport 53 -j ACCEPT"),
      pre("-p 17 -d 192.0.2.53 --dport 53 -j ACCEPT"),
      pre("-p 6 --dport 1:79 -j REDIRECT --to-ports 84"),
      pre("-p 6 --dport 80 -j REDIRECT --to-port 8081"),
      pre("-p 6 --dport 443 -d 10.200.0.1 -j REDIRECT --to-ports 8082"),
      pre("-p 6 --dport 443 -j REDIRECT --to-ports 84"),
      pre("-p 6 --dport 81:442 -j REDIRECT --to-ports 84"),
      pre("-p 6 --dport 444:8080 -j REDIRECT --to-ports 84"),
      pre("-p 6 --dport 8083:65535 -j REDIRECT --to-ports 84"),
      pre("-p 17 --dport 1:65535 -j REDIRECT --to-ports 84"),
      "iptables -t nat -N PRE_LOGOFF",
      "iptables -t nat -I PREROUTING -j PRE_LOGOFF",
      "iptables -t nat -I PRE_LOGOFF " + ct +
          " -p 6 --dport 80 --dst 1.0.0.0 -j REDIRECT --to-port 8081",
      "iptables -t nat -I PRE_LOGOFF " + ct +
          " -p 6 --dport 443 --dst 1.0.0.0 -j REDIRECT --to-port 8082",
      "iptables -P FORWARD DROP",
      "iptables -N FORW_HSINIT",
      "iptables -I FORWARD -j FORW_HSINIT",
      "iptables -I FORW_HSINIT -m conntrack --ctstate NEW -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 -d 10.200.0.1 --dport 53 -m conntrack "
      "--ctstate NEW,ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 -d 192.0.2.53 --dport 53 -m conntrack "
      "--ctstate NEW,ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 -d 192.0.2.10 --dport 3799 -m conntrack "
      "--ctstate NEW,ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 -d 192.0.2.11 --dport 3799 -m conntrack "
      "--ctstate NEW,ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 53 --dport 1024:65535 -m conntrack --ctstate "
      "ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 3799 --dport 1024:65535 -m conntrack --ctstate "
      "ESTABLISHED -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 --dport 4445 -m conntrack --ctstate "
      "NEW,ESTABLISHED -i eth1 -j ACCEPT",
      "iptables -I FORW_HSINIT -p 17 --sport 1024:65535 --dport 4446 -m conntrack --ctstate "
      "NEW,ESTABLISHED -i eth1 -j ACCEPT",
      "iptables -I FORW_HSINIT -p 6 --sport 1024:65535 --dport 22 -m conntrack --ctstate "
      "NEW,ESTABLISHED -i eth1 -j ACCEPT",
      "iptables -N INP_HSINIT",
      "iptables -I INPUT -j INP_HSINIT",
      "iptables -A INP_HSINIT -p 6 --syn -m multiport --dports 80,8081,8082 -m connlimit "
      "--connlimit-above 8 --connlimit-mask 32 -j DROP",
      "iptables -A INP_HSINIT -i br-lan -p 17 --dport 3799 -j DROP",
      "iptables -A INP_HSINIT -i wlan0-1 -p 17 --dport 3799 -j DROP",
      "iptables -A INP_HSINIT -i wlan1-1 -p 17 --dport 3799 -j DROP",
      "iptables -D FORWARD -m comment --comment \"!fw3: user chain for forwarding\" -j "
      "forwarding_rule",
      "iptables -D FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "
      "\"!fw3\" -j ACCEPT",
      "iptables -D FORWARD -i br-lan -m comment --comment \"!fw3\" -j zone_lan_forward",
      "iptables -D FORWARD -i eth1 -m comment --comment \"!fw3\" -j zone_wan_forward",
      "iptables -D FORWARD -m comment --comment \"!fw3\" -j reject",
      "iptables-save",  // where PRE_HSDEV goes
      "iptables -t nat -N PRE_HSDEV",
      "iptables -t nat -I PREROUTING 4 -j PRE_HSDEV",
      "iptables -t nat -N POST_HSDEV",
      "iptables -t nat -I POSTROUTING -j POST_HSDEV",
      "iptables -N FORW_HSDEV",
      "iptables -I FORWARD -j FORW_HSDEV",
  };
  for (int n : {5, 6}) {
    std::string i = n == 5 ? "wlan0" : "wlan1", net = "192.168.5" + std::to_string(n);
    v.push_back("iptables -t nat -I PRE_HSDEV -s " + net + ".0/24 -i " + i + "-1 -j ACCEPT");
    v.push_back("iptables -t nat -I POST_HSDEV -d " + net + ".0/24 -o " + i + "-1 -j ACCEPT");
    v.push_back("iptables -I FORW_HSDEV -s " + net + ".0/24 -i " + i + "-1 -j ACCEPT");
    v.push_back("iptables -I FORW_HSDEV -d " + net + ".0/24 -o " + i + "-1 -j ACCEPT");
  }
  // These lines share the "other" group with the two iptables-save reads, so the test fixes their
  // place between those reads but not their place relative to the tc commands.
  for (const char* m : {"cls_fw", "cls_u32", "sch_htb", "sch_sfq", "sch_ingress", "act_police"})
    v.push_back(std::string("insmod ") + m + " > /dev/null 2>&1");
  // Two qdiscs for each device, the LAN bridge first and then one guest interface for each Wi-Fi
  // interface.
  for (const char* d : {"br-lan", "wlan0-1", "wlan1-1"}) {
    v.push_back(std::string("tc qdisc add dev ") + d + " handle ffff: ingress");
    v.push_back(std::string("tc qdisc add dev ") + d + " root handle 1: htb default 30");
  }
  // The listing is read before the whitelist rules because copies already present have to be found
  // and deleted before inserting.
  v.push_back("iptables-save");
  // The address the login host resolves to, then the two RADIUS servers. Each takes three
  // commands, one in nat and two in filter.
  for (const char* a : {"192.0.2.50", "192.0.2.10", "192.0.2.11"}) {
    v.push_back("iptables -t nat -I PRE_WHITELIST " + ct + " -d " + a + " -j ACCEPT");
    v.push_back(std::string("iptables -I FORW_WHITELIST -s ") + a + " -j ACCEPT");
    v.push_back(std::string("iptables -I FORW_WHITELIST -d ") + a + " -j ACCEPT");
  }
  return collapse_all(v);
}

TEST_F(firewall, BuildInOrder) {
  DoNAT();
  auto got = lines();
  // Drop the uci reads (the DNS option and the guest encryption).
  std::erase_if(got, [](const std::string& l) { return l.starts_with("uci "); });
  // Tables are independent: the order that counts is the order inside each table.
  auto want = by_table(expected_build());
  // The loop looks tables up with operator[], so a table missing from the build compares as an
  // empty list and fails there.
  auto have = by_table(got);
  for (const auto& [table, rules] : want) EXPECT_EQ(have[table], rules) << table;
  // Catches the opposite case, a table that was touched but is not expected, which the loop over
  // the wanted tables would not visit.
  EXPECT_EQ(have.size(), want.size());
  // DoNAT also takes the bare host name out of g_login_url, without scheme or path.
  EXPECT_EQ(g_login_host, "login.example.test");
}

// The expected position is the rule number of PRE_HSINIT in the listing, counted from 1. Inserting
// at that number pushes PRE_HSINIT down by one: with PRE_LOGOFF first and PRE_HSINIT second, the
// insert goes to 2 and PRE_HSINIT becomes 3.
TEST_F(firewall, AdmissionChainGoesBelowTheGatewaysOwnChainsWhateverIsThere) {
  // A reload may find PRE_ADMIN gone: PRE_HSDEV still comes right above PRE_HSINIT.
  const std::pair<const char*, int> rows[] = {
      {"-A PREROUTING -j PRE_LOGOFF\n-A PREROUTING -j PRE_ADMIN\n-A PREROUTING -j PRE_WHITELIST\n"
       "-A PREROUTING -j PRE_HSINIT\n",
       4},
      {"-A PREROUTING -j PRE_LOGOFF\n-A PREROUTING -j PRE_WHITELIST\n-A PREROUTING -j PRE_HSINIT\n",
       3},
      {"-A PREROUTING -j PRE_LOGOFF\n-A PREROUTING -j PRE_HSINIT\n", 2},
  };
  for (auto [prerouting, position] : rows) {
    SCOPED_TRACE(prerouting);
    // A new runner for each row, since the first matching answer wins and the previous row's
    // listing would otherwise be used again.
    rr_.emplace();
    default_answers();
    rr().answer("iptables-save", std::string("*nat\n") + prerouting + "COMMIT\n");
    DoNAT();
    auto got = lines();
    EXPECT_NE(std::find(got.begin(), got.end(),
                        strfmt("iptables -t nat -I PREROUTING %d -j PRE_HSDEV", position)),
              got.end());
  }
}

// Each variant changes one input and counts the lines it should add, drop or alter, so the full
// list need not be repeated.
TEST_F(firewall, BuildVariants) {
  // `set` runs on freshly reset globals and an empty runner, `check` after DoNAT. The lambdas
  // capture nothing and reach the state through the fixture they are given.
  struct variant {
    const char* name;
    std::function<void(firewall&)> set;
    std::function<void(firewall&)> check;
  };
  const variant variants[] = {
      {"rad_server2 empty", [](firewall& f) { f.cfg.rad_server2 = ""; },
       [](firewall& f) {
         EXPECT_EQ(f.count_with("192.0.2.11"), 0u);
         EXPECT_EQ(f.count_with("--dport 1812"), 1u);
         // The trailing " -m" picks out the FORW_HSINIT rules to a RADIUS server, two by default.
         // The PRE_HSINIT and INP_HSINIT rules for 3799 go on with " -j" and do not match.
         EXPECT_EQ(f.count_with("--dport 3799 -m"), 1u);
       }},
      {"dhcp_option unset",
       [](firewall& f) { f.rr().answer("dhcp.lan.dhcp_option", std::string("")); },
       [](firewall& f) {
         // An empty answer falls back to the gateway's own address, giving one rule in PRE_HSINIT
         // and one in FORW_HSINIT. A failed read (nullopt, the next variant) is a different case
         // and gives no port 53 rule to any destination.
         EXPECT_EQ(f.count_with("-d 10.200.0.1 --dport 53"), 2u);
         EXPECT_EQ(f.count_with("192.0.2.53"), 0u);
       }},
      {"uci unavailable", [](firewall& f) { f.rr().answer("dhcp.lan.dhcp_option", std::nullopt); },
       [](firewall& f) { EXPECT_EQ(f.count_with("--dport 53"), 0u); }},
      {"50 MB", [](firewall&) { g_total_mem_mb = 50.0; },
       [](firewall& f) {
         // Covers the PRE_LOGOFF rule for port 443 too, while its port 80 counterpart stays.
         EXPECT_EQ(f.count_with("--dport 443"), 0u);
         EXPECT_EQ(f.count_with("--dport 80 --dst 1.0.0.0"), 1u);
       }},
      {"https redirect 1", [](firewall& f) { f.cfg.enabled_https_redir = 1; },
       [](firewall& f) {
         // One redirect to 8082 for every destination takes the place of the default pair, where
         // just the gateway's address went to 8082 and the rest to 84.
         EXPECT_EQ(f.count_with("--dport 443 -j REDIRECT --to-ports 8082"), 1u);
         EXPECT_EQ(f.count_with("--dport 443 -j REDIRECT --to-ports 84"), 0u);
         EXPECT_EQ(f.count_with("--dport 443 -d 10.200.0.1"), 0u);
       }},
      {"guest open",
       [](firewall& f) { f.rr().answer("wireless.guest0.encryption", std::string("none\n")); },
       [](firewall& f) {
         EXPECT_EQ(
             f.count_with(
                 "-t nat -I PRE_HSDEV -s 192.168.55.0/24 -i wlan0-1 -d 192.168.55.1 -j ACCEPT"),
             1u);
         EXPECT_EQ(
             f.count_with("-I FORW_HSDEV -d 192.168.56.0/24 -o wlan1-1 -s 192.168.56.1 -j ACCEPT"),
             1u);
         // Two interfaces with four rules each. The total shows that the narrow rules replace the
         // subnet-wide ones instead of joining them.
         EXPECT_EQ(f.count_with("192.168.5"), 8u);
       }},
      {"no Wi-Fi", [](firewall&) { g_wifi_ifaces.clear(); },
       [](firewall& f) {
         EXPECT_EQ(f.count_with("192.168.5"), 0u);
         EXPECT_EQ(f.count_with("tc qdisc add"), 2u);
         // two qdiscs, the platform rule and the guard of the Disconnect port
         EXPECT_EQ(f.count_with("br-lan"), 4u);
       }},
      {"dns filtering", [](firewall& f) { f.cfg.dns_web_filtering = 1; },
       [](firewall& f) { EXPECT_EQ(f.count_with("--dport 53 -m conntrack"), 0u); }},
      {"login host is the RADIUS server",
       [](firewall&) { g_login_url = "https://192.0.2.10:8443/login"; },
       [](firewall& f) {
         EXPECT_EQ(f.count_with("WHITELIST"), 3u);
         EXPECT_EQ(f.count_with("-I FORW_WHITELIST -s 192.0.2.10"), 1u);
       }},
      {"bad rad_server", [](firewall& f) { f.cfg.rad_server = "192.0.2.10 -j DROP; reboot"; },
       [](firewall& f) {
         // Settings end up in command lines, so a value that is not a plain address must be
         // refused whole and logged, not cut at the first blank. The second server keeps its
         // rules.
         EXPECT_EQ(f.count_with("reboot"), 0u);
         EXPECT_EQ(f.count_with("--dport 1812"), 1u);  // rad_server2 only
         EXPECT_TRUE(f.logs.has("rad_server '192.0.2.10 -j DROP; reboot'"));
       }},
      {"no WAN interface", [](firewall&) { g_wan_ifname = ""; },
       [](firewall& f) {
         EXPECT_EQ(f.count_with("-i  "), 0u);
         // Rules that name the WAN interface are dropped when it is unknown; both 4445 rules carry
         // "-i eth1" by default.
         EXPECT_EQ(f.count_with("--dport 4445"), 0u);
         EXPECT_EQ(f.count_with("zone_wan_forward"), 0u);
       }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    reset_globals();
    rr_.reset();
    rr_.emplace();
    // Otherwise a message logged by an earlier variant could satisfy this one's check.
    logs.clear();
    // Must come before default_answers: in "guest open" the answer "none" is registered first and
    // wins over "psk2". Swapped, the variant would test the default build.
    v.set(*this);
    default_answers();
    DoNAT();
    v.check(*this);
  }
}

// Of the three clients, one has a session by address, one a session by MAC, and the third is in
// the table without a session. The stop must end the first, then take down everything DoNAT built.
TEST_F(firewall, StopEndsSessionsAndTearsDown) {
  client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
  client_table_add("10.200.0.11", "0xb", "0x4269", "0xb", "0x4269");
  client_table_add("10.200.0.12", "0xc", "0x426a", "0xc", "0x426a");
  client_session_start("u", "10.200.0.10", "10.200.0.10", "AA-AA-AA-AA-AA-01", "1024kbit",
                       "512kbit", 0, 0, 0, 0, "", 0, 1);
  client_session_start_mac("v", "10.200.0.11", "AA-AA-AA-AA-AA-02", "1024kbit", "512kbit", 0, 0, 0,
                           0, "");
  // Fixes the count whatever the session starts did to it, so ending one session must leave 1.
  active_count_set(2);
  // The runner gives this same listing at each read, even after the deletes, which is why some
  // removals below appear twice.
  rr().answer("iptables-save", client_rules_listing({{"10.200.0.10", "0x4268", "0xa"}}));
  hs_stop();
  EXPECT_EQ(client_table_find_ip("10.200.0.10")->active, 0);
  EXPECT_EQ(client_table_find_ip("10.200.0.11")->active, 1);  // known only by MAC: left alone
  EXPECT_EQ(active_count_get(), 1);
  auto got = lines();
  // Drops the reads, leaving the commands that change something.
  std::erase_if(got,
                [](const std::string& l) { return l.starts_with("uci ") || l.starts_with("iptables-save"); });
  std::string ct = kCt;
  // The session's rules go, and its block chains with them; then every block chain the listing
  // shows (this runner's listing does not change) with its jump from its base chain.
  const auto teardown =
      std::find(got.begin(), got.end(), "iptables -t nat -D PREROUTING -j PRE_HSDEV");
  // Copied before the erase below, which invalidates the iterator. If the marker command were
  // missing, everything would land in `removal` and the last comparison would fail on an empty
  // list.
  const std::vector<std::string> removal(got.begin(), teardown);
  got.erase(got.begin(), teardown);
  ASSERT_FALSE(removal.empty());
  EXPECT_EQ(removal.front(),
            "iptables -t mangle -D HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4268");
  // Once when the session's block chain goes with it, once more when the sweep meets the chain in
  // the unchanged listing.
  EXPECT_EQ(lines_with(removal, "iptables -t mangle -X HS_UP_10.200.0.0_27").size(), 2u);
  EXPECT_EQ(lines_with(removal, "iptables -t mangle -D PREROUTING -s 10.200.0.0/22 -j HS_UP_"),
            (std::vector<std::string>(2,
                                      "iptables -t mangle -D PREROUTING -s 10.200.0.0/22 -j "
                                      "HS_UP_10.200.0.0_22")));
  EXPECT_EQ(lines_with(removal, "iptables -F HS_FWD_10.200.0.0_22").size(), 1u);
  // For each chain the jump goes first, then the contents, then the chain, because iptables
  // refuses to delete a chain that is still referenced or not empty. The platform's FORWARD rules
  // are appended in the order the build removed them, as -A puts each at the end. Unlike
  // BuildInOrder, this compares the order across tables as well.
  std::vector<std::string> want = {
      "iptables -t nat -D PREROUTING -j PRE_HSDEV",
      "iptables -t nat --flush PRE_HSDEV",
      "iptables -t nat -X PRE_HSDEV",
      "iptables -t nat -D POSTROUTING -j POST_HSDEV",
      "iptables -t nat --flush POST_HSDEV",
      "iptables -t nat -X POST_HSDEV",
      "iptables -D FORWARD -j FORW_HSDEV",
      "iptables --flush FORW_HSDEV",
      "iptables -X FORW_HSDEV",
      "iptables -t nat -D PREROUTING -j PRE_HSINIT",
      "iptables -t nat --flush PRE_HSINIT",
      "iptables -t nat -X PRE_HSINIT",
      "iptables -t nat -D PREROUTING -j PRE_LOGOFF",
      "iptables -t nat --flush PRE_LOGOFF",
      "iptables -t nat -X PRE_LOGOFF",
      "iptables -P FORWARD ACCEPT",
      "iptables -D FORWARD -j FORW_HSINIT",
      "iptables --flush FORW_HSINIT",
      "iptables -X FORW_HSINIT",
      "iptables -D INPUT -j INP_HSINIT",
      "iptables --flush INP_HSINIT",
      "iptables -X INP_HSINIT",
      "iptables -A FORWARD -m comment --comment \"!fw3: user chain for forwarding\" -j "
      "forwarding_rule",
      "iptables -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "
      "\"!fw3\" -j ACCEPT",
      "iptables -A FORWARD -i br-lan -m comment --comment \"!fw3\" -j zone_lan_forward",
      "iptables -A FORWARD -i eth1 -m comment --comment \"!fw3\" -j zone_wan_forward",
      "iptables -A FORWARD -m comment --comment \"!fw3\" -j reject",
      "tc qdisc del dev br-lan handle ffff: ingress",
      "tc qdisc del dev br-lan root handle 1: htb default 30",
      "tc qdisc del dev wlan0-1 handle ffff: ingress",
      "tc qdisc del dev wlan0-1 root handle 1: htb default 30",
      "tc qdisc del dev wlan1-1 handle ffff: ingress",
      "tc qdisc del dev wlan1-1 root handle 1: htb default 30",
  };
  // The listing holds no walled-garden rule, so its removal has nothing to delete.
  EXPECT_EQ(got, collapse_all(want));
}

// Starting while running and stopping while stopped must run no command at all; the second half
// checks that each real change also updates the flag.
TEST_F(firewall, GuardsFollowTheRunningFlag) {
  g_hotspot_running = 1;
  hs_start_if_stopped();
  EXPECT_TRUE(rr().commands().empty());
  g_hotspot_running = 0;
  hs_stop_if_running();
  EXPECT_TRUE(rr().commands().empty());
  hs_start_if_stopped();
  EXPECT_EQ(g_hotspot_running.load(), 1);
  EXPECT_GT(count_with("PRE_HSINIT"), 0u);
  // Forgets the commands of the start, so the count below can come only from the stop.
  rr().clear();
  hs_stop_if_running();
  EXPECT_EQ(g_hotspot_running.load(), 0);
  EXPECT_EQ(count_with("-X PRE_HSINIT"), 1u);
}

TEST_F(firewall, WalledGardenEntryTexts) {
  std::string ct = kCt;
  // A name with three addresses: each added in answer order, nothing to delete first.
  EXPECT_EQ(walled_garden_entry(kWalledGardenAdd, "cdn.example.test"), 1);
  auto got = by_table(lines());
  // One nat rule and two filter rules for each of three addresses. Asserted, not just expected,
  // because the lines below index into the lists.
  ASSERT_EQ(got["nat"].size(), 3u);
  ASSERT_EQ(got["filter"].size(), 6u);
  EXPECT_EQ(got["nat"][0], "iptables -t nat -I PRE_WHITELIST " + ct + " -d 203.0.113.1 -j ACCEPT");
  EXPECT_EQ(got["nat"][2], "iptables -t nat -I PRE_WHITELIST " + ct + " -d 203.0.113.3 -j ACCEPT");
  // Filter rules come in pairs, -s then -d, so index 3 is the -d rule of the second address.
  EXPECT_EQ(got["filter"][3], "iptables -I FORW_WHITELIST -d 203.0.113.2 -j ACCEPT");
  // Present once already: deleted then inserted, so one copy stays.
  rr().clear();
  // The listing spells the rules differently from the commands, with /32 after the address and the
  // states in another order. They must still be recognised as the same rules, or each add would
  // leave one more copy.
  rr().answer("iptables-save",
              std::string("*nat\n-A PRE_WHITELIST -d 192.0.2.7/32 -m conntrack --ctstate "
                          "INVALID,NEW,RELATED,ESTABLISHED -j ACCEPT\nCOMMIT\n"
                          "*filter\n-A FORW_WHITELIST -s 192.0.2.7/32 -j ACCEPT\n-A FORW_WHITELIST "
                          "-d 192.0.2.7/32 -j ACCEPT\nCOMMIT\n"));
  walled_garden_entry(kWalledGardenAdd, "192.0.2.7");
  EXPECT_EQ(lines_with(lines(), "iptables "),
            collapse_all({"iptables -t nat -D PRE_WHITELIST " + ct + " -d 192.0.2.7 -j ACCEPT",
                          "iptables -t nat -I PRE_WHITELIST " + ct + " -d 192.0.2.7 -j ACCEPT",
                          "iptables -D FORW_WHITELIST -s 192.0.2.7 -j ACCEPT",
                          "iptables -D FORW_WHITELIST -d 192.0.2.7 -j ACCEPT",
                          "iptables -I FORW_WHITELIST -s 192.0.2.7 -j ACCEPT",
                          "iptables -I FORW_WHITELIST -d 192.0.2.7 -j ACCEPT"}));
  rr().clear();
  walled_garden_entry(kWalledGardenRemove, "192.0.2.7");
  // One delete for each copy the listing shows, and no insert.
  EXPECT_EQ(lines_with(lines(), "iptables ").size(), 3u);
  rr().clear();
  // A name that does not resolve, an empty entry and a wildcard give nothing to add, so not even
  // the listing is read.
  for (const char* nothing : {"unknown.example.test", "", "*.example.test"})
    walled_garden_entry(kWalledGardenAdd, nothing);
  walled_garden_entry(3, "192.0.2.7");
  EXPECT_TRUE(rr().commands().empty());
}

// A file that exists as long as the object does. A copy would unlink the same path, so it is meant
// to be used as a plain local.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& text) {
    // mkstemp overwrites the X's with a unique suffix, so this must be a writable array, and
    // `path` may be taken only after the call.
    char name[] = "/tmp/clients-test-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the code under test opens it.
    std::ofstream(path) << text;
    close(fd);
  }
  ~temp_file() { unlink(path.c_str()); }
};

// The list mixes MACs in two spellings, an address, a comment, blank lines, a CRLF ending and
// three lines that must be refused and logged.
TEST_F(firewall, DeviceWhitelistLineForms) {
  temp_file f(
      " AA-BB-CC-DD-EE-FF \n10.200.0.50\n#10.200.0.51\n\n\taabbccddeeff\r\nnot a "
      "line!\n10.200.0.300\n" +
      std::string(300, '1') + "\n");
  device_whitelist_apply(kWalledGardenAdd, f.path);
  {
    // The caller holds the mutex while it uses the list and the entries found in it. The block
    // releases it before the next device_whitelist_apply, which works on the same list.
    std::lock_guard lock(mac_whitelist_mutex);
    // The dashed MAC is stored in lower case with colons, the bare one as written, so the same
    // twelve digits make two entries.
    EXPECT_EQ(mac_whitelist_count(), 2u);
    ASSERT_NE(mac_whitelist_find("aa:bb:cc:dd:ee:ff"), nullptr);
    EXPECT_EQ(mac_whitelist_find("aa:bb:cc:dd:ee:ff")->last_address, "");
    EXPECT_NE(mac_whitelist_find("aabbccddeeff"), nullptr);
  }
  EXPECT_TRUE(logs.has(kLogInfo, "VarnholtInf: 0: ADDED MAC 'aa:bb:cc:dd:ee:ff' IN WHITELIST"));
  // Blanks inside a line are removed before it is judged, so "not a line!" is reported without
  // them.
  EXPECT_TRUE(logs.has("'notaline!'"));
  EXPECT_TRUE(logs.has("'10.200.0.300'"));
  // An overlong line is reported by its length instead of its text.
  EXPECT_TRUE(logs.has("line of 300 characters"));
  std::vector<std::string> accepts;
  // Keeps just the final ACCEPT rules, leaving out the commands that set up the block chains.
  for (const auto& l : lines_with(lines(), "iptables "))
    if (l.ends_with(" 10.200.0.50 -j ACCEPT")) accepts.push_back(l);
  EXPECT_EQ(accepts, (std::vector<std::string>{
                         "iptables -t nat -I HS_PRE_10.200.0.32_27 -s 10.200.0.50 -j ACCEPT",
                         "iptables -t nat -I HS_POST_10.200.0.32_27 -d 10.200.0.50 -j ACCEPT",
                         "iptables -I HS_FWS_10.200.0.32_27 -s 10.200.0.50 -j ACCEPT",
                         "iptables -I HS_FWD_10.200.0.32_27 -d 10.200.0.50 -j ACCEPT"}));
  rr().clear();
  device_whitelist_apply(kWalledGardenRemove, f.path);
  std::lock_guard lock(mac_whitelist_mutex);
  EXPECT_EQ(mac_whitelist_count(), 0u);
  EXPECT_TRUE(rr().commands().empty());
}

// Both lists are optional: an absent file means no entries and is not worth a log line.
TEST_F(firewall, MissingListFilesAreSkipped) {
  device_whitelist_apply(kWalledGardenAdd, "/nonexistent/devwhitelist.txt");
  walled_garden_file_apply(kWalledGardenAdd, "/nonexistent/whitelist.txt");
  EXPECT_TRUE(rr().commands().empty());
  EXPECT_TRUE(logs.lines().empty());
}

// Comment lines, the wildcard and the host name are passed over without a command or a message;
// 'bad/line' is the one line reported.
TEST_F(firewall, WalledGardenFileTakesAddressLinesOnly) {
  temp_file f("#VARNHOLT\n*.example.test\nhost.example.test\n#########\n  192.0.2.9  \nbad/line\n");
  walled_garden_file_apply(kWalledGardenAdd, f.path);
  auto ipt = lines_with(lines(), "iptables ");
  ASSERT_EQ(ipt.size(), 3u);
  for (const auto& l : ipt) EXPECT_NE(l.find("192.0.2.9 "), std::string::npos) << l;
  EXPECT_TRUE(logs.has("'bad/line'"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

// Removal goes by node identity. An entry with an equal MAC that is not in the list must leave the
// list as it is, and a second removal of the same pointer must not take out another node.
TEST(mac_whitelist, RemoveOfARemovedNodeDoesNothing) {
  std::lock_guard lock(mac_whitelist_mutex);
  mac_whitelist_entry* a = mac_whitelist_add("aa:aa:aa:aa:aa:aa", "");
  mac_whitelist_add("bb:bb:bb:bb:bb:bb", "10.200.0.9");
  mac_whitelist_entry stranger{"aa:aa:aa:aa:aa:aa", ""};
  mac_whitelist_remove(&stranger);
  EXPECT_EQ(mac_whitelist_count(), 2u);
  mac_whitelist_remove(a);
  mac_whitelist_remove(a);
  EXPECT_EQ(mac_whitelist_count(), 1u);
  EXPECT_EQ(mac_whitelist_find("bb:bb:bb:bb:bb:bb")->last_address, "10.200.0.9");
  // The list is global and outlives this test, while others expect exact counts, so it is left
  // empty.
  mac_whitelist_remove(mac_whitelist_find("bb:bb:bb:bb:bb:bb"));
}

// The text is cut to 255 characters first and quoted afterwards, so 300 letters become 257
// characters and the closing quote cannot be lost. A single quote inside is written by closing the
// string, adding an escaped quote and opening it again; "$(reboot)" stays literal because a shell
// expands nothing between single quotes.
TEST(comment_arg, CutThenQuoted) {
  EXPECT_EQ(iptables_comment_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(iptables_comment_arg(std::string(300, 'a')), "'" + std::string(255, 'a') + "'");
  EXPECT_EQ(iptables_comment_arg("$(reboot)"), "'$(reboot)'");
}

}  // namespace
