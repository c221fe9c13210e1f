#include "clients/admission.h"

#include <gtest/gtest.h>

#include "client_rules_listing.h"
#include "clients/client_table.h"
#include "clients/rules_internal.h"
#include "core/globals.h"
#include "core/strutil.h"
#include "log_capture.h"
#include "recording_runner.h"
#include "rule_lines.h"

namespace {

struct admission : ::testing::Test {
  void SetUp() override {
    g_lan_bridge = "br-lan";
    g_wifi_ifaces = {"wlan0", "wlan1"};
    client_table_reset();
    client_table_add("10.200.0.10", "0xa", "0x4268", "0xa", "0x4268");
    client_table_add("10.200.0.11", "0xb", "0x4269", "0xb", "0x4269");
    client_table_add("10.200.0.12", "0xc", "0x426a", "0xc", "0x426a");
    client_table_add("192.168.55.2", "0xd", "0x426b", "0xd", "0x426b");
  }
  void start(const char* a, const char* down, const char* up) {
    client_session_start("u", a, a, "AA-BB-CC-DD-EE-FF", down, up, 0, 0, 0, 0, "", 0, 1);
  }
};

TEST(policer_burst, Table) {
  // "mbit" and "gbit" count as 1000 and 1000000 kbit: a burst of 0 would not be taken by tc.
  const std::pair<const char*, int> rows[] = {{"1024kbit", 192}, {"100kbit", 18},
                                              {"kbit", 0},       {"", 0},
                                              {"7kbit", 0},      {"16kbit", 3},
                                              {"2mbit", 375},    {"1gbit", 187500},
                                              {"100bit", 18},    {"9999999999gbit", 402653182}};
  for (auto [text, burst] : rows) EXPECT_EQ(policer_burst_kbit(text), burst) << text;
}

TEST(rate_text, AcceptedAndRefused) {
  for (const char* ok : {"1bit", "1024kbit", "999999kbit", "2mbit", "512kbit", "1gbit",
                         "4194303kbit", "9999999999kbit"})
    EXPECT_TRUE(is_valid_rate_text(ok)) << ok;
  for (const char* bad : {"", "kbit", "1024", "1024 kbit", "1024Kbit", "1024kbps",
                          "12345678901kbit", "1024kbit;reboot", "1024kbit\n", "-1kbit", "1024kbit ",
                          "0x10kbit", "empty", "0kbit", "000mbit", "1g", "1tbit"})
    EXPECT_FALSE(is_valid_rate_text(bad)) << bad;
}

TEST_F(admission, AllowMainLanClient) {
  recording_runner rr;
  client_allow("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  // The first client of its blocks: each kind of rule gets the chain of its /22 and of its /27,
  // each with its jump on top of the chain above, and the rule goes into the /27's chain.
  EXPECT_EQ(
      lines_with(rule_lines(rr), "iptables -t mangle"),
      (std::vector<std::string>{
          "iptables -t mangle -N HS_UP_10.200.0.0_22",
          "iptables -t mangle -I PREROUTING -s 10.200.0.0/22 -j HS_UP_10.200.0.0_22",
          "iptables -t mangle -N HS_UP_10.200.0.0_27",
          "iptables -t mangle -I HS_UP_10.200.0.0_22 -s 10.200.0.0/27 -j HS_UP_10.200.0.0_27",
          "iptables -t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4268",
          "iptables -t mangle -N HS_DN_10.200.0.0_22",
          "iptables -t mangle -I POSTROUTING -d 10.200.0.0/22 -j HS_DN_10.200.0.0_22",
          "iptables -t mangle -N HS_DN_10.200.0.0_27",
          "iptables -t mangle -I HS_DN_10.200.0.0_22 -d 10.200.0.0/27 -j HS_DN_10.200.0.0_27",
          "iptables -t mangle -I HS_DN_10.200.0.0_27 -d 10.200.0.10 -j MARK --set-mark 0xa",
      }));
  EXPECT_EQ(
      lines_with(rule_lines(rr), "iptables -t nat -I HS_PRE_10.200.0.0_27"),
      std::vector<std::string>{"iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT"});
  EXPECT_EQ(lines_with(rule_lines(rr), "iptables -I HS_FW"),
            (std::vector<std::string>{
                "iptables -I HS_FWS_10.200.0.0_22 -s 10.200.0.0/27 -j HS_FWS_10.200.0.0_27",
                "iptables -I HS_FWS_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT",
                "iptables -I HS_FWD_10.200.0.0_22 -d 10.200.0.0/27 -j HS_FWD_10.200.0.0_27",
                "iptables -I HS_FWD_10.200.0.0_27 -d 10.200.0.10 -j ACCEPT"}));
  EXPECT_EQ(lines_with(rule_lines(rr), "tc "),
            collapse_all({
                "tc class add dev br-lan parent 1:0 classid 1:0xa htb rate 1024kbit ceil 1024kbit",
                "tc filter add dev br-lan parent 1:0 protocol ip  prio 1 u32 match ip dst "
                "10.200.0.10 flowid 1:0xa",
                "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src "
                "10.200.0.10 police rate 512kbit burst 96kbit drop flowid ffff:0x4268",
            }));
  // The block chains read once, then one restore for the three tables and one tc batch, none
  // through a shell.
  EXPECT_EQ(rr.commands(), (std::vector<std::string>{"iptables-save", "iptables-restore --noflush",
                                                     "tc -force -batch -"}));
}

TEST_F(admission, BlockChainsComeWithTheirFirstClientAndGoWithTheirLast) {
  recording_runner rr;
  const std::vector<listed_client> clients = {{"10.200.0.10", "0x4268", "0xa"},
                                              {"10.200.0.11", "0x4269", "0xb"},
                                              {"10.200.0.40", "0x426a", "0xc"}};
  for (const auto& c : clients) client_allow(c.address, kDeviceText, kDeviceText, c.cls, c.mark, 0);
  auto ipt = lines_with(rule_lines(rr), "iptables ");
  // The first: two chains of each of the six kinds; the second, in the same /27: its six rules;
  // the third, in another /27 of the same /22: a /27 chain of each kind.
  EXPECT_EQ(lines_with(ipt, "iptables -t mangle -N").size() +
                lines_with(ipt, "iptables -t nat -N").size() +
                lines_with(ipt, "iptables -N").size(),
            12u + 6u);
  EXPECT_EQ(lines_with(ipt, "iptables -t mangle -N HS_UP_10.200.0.32_27").size(), 1u);
  EXPECT_EQ(ipt.size(), 30u + 6u + 18u);

  // Each deny finds its client's rules (and what is left of the others) in the listing.
  struct step {
    std::string address, mark, cls;
    std::vector<listed_client> listed;
    std::vector<std::string> removed_chains;  // of the upload counting kind
  };
  const step steps[] = {
      {"10.200.0.11", "0x4269", "0xb", clients, {}},
      {"10.200.0.10", "0x4268", "0xa", {clients[0], clients[2]}, {"HS_UP_10.200.0.0_27"}},
      {"10.200.0.40",
       "0x426a",
       "0xc",
       {clients[2]},
       {"HS_UP_10.200.0.32_27", "HS_UP_10.200.0.0_22"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.address);
    rr.clear();
    rr.answer("iptables-save", client_rules_listing(s.listed));
    client_deny(s.address, kDeviceText, kDeviceText, s.cls, s.mark, 0);
    ipt = lines_with(rule_lines(rr), "iptables -");
    std::vector<std::string> removed;
    for (const auto& l : lines_with(ipt, "iptables -t mangle -X HS_UP_"))
      removed.push_back(l.substr(std::string("iptables -t mangle -X ").size()));
    EXPECT_EQ(removed, s.removed_chains);
    // Its six rules, and for each kind a jump and a chain per chain that goes.
    EXPECT_EQ(ipt.size(), 6u + 6u * 2u * s.removed_chains.size());
    EXPECT_EQ(lines_with(ipt, "iptables -t mangle -D HS_UP_").front(),
              "iptables -t mangle -D HS_UP_" +
                  std::string(s.address == "10.200.0.40" ? "10.200.0.32_27" : "10.200.0.0_27") +
                  " -s " + s.address + " -j MARK --set-mark " + s.mark);
  }
  // The last went with its chains: the next client makes them again.
  rr.clear();
  client_allow("10.200.0.10", kDeviceText, kDeviceText, "0xa", "0x4268", 0);
  EXPECT_EQ(lines_with(rule_lines(rr), "iptables -t mangle -N").size(), 4u);
}

TEST_F(admission, AllowGuestClientOnEveryGuestInterface) {
  recording_runner rr;
  client_allow("192.168.55.2", "2048kbit", "1024kbit", "0xd", "0x426b", 0);
  EXPECT_EQ(lines_with(rule_lines(rr), "tc "),
            collapse_all({
                "tc class add dev wlan0-1 parent 1:0 classid 1:0xd htb rate 2048kbit ceil 2048kbit",
                "tc filter add dev wlan0-1 parent 1:0 protocol ip  prio 1 u32 match ip dst "
                "192.168.55.2 flowid 1:0xd",
                "tc filter add dev wlan0-1 parent ffff:0 protocol ip prio 50 u32 match ip src "
                "192.168.55.2 police rate 1024kbit burst 192kbit drop flowid ffff:0x426b",
                "tc class add dev wlan1-1 parent 1:0 classid 1:0xd htb rate 2048kbit ceil 2048kbit",
                "tc filter add dev wlan1-1 parent 1:0 protocol ip  prio 1 u32 match ip dst "
                "192.168.55.2 flowid 1:0xd",
                "tc filter add dev wlan1-1 parent ffff:0 protocol ip prio 50 u32 match ip src "
                "192.168.55.2 police rate 1024kbit burst 192kbit drop flowid ffff:0x426b",
            }));
  EXPECT_EQ(
      lines_with(rule_lines(rr), "iptables -I HS_FWS_192.168.55.0_27 -s 192.168.55.2 ").size(), 1u);
}

TEST_F(admission, DevicesGetOnlyTheFourAccepts) {
  recording_runner rr;
  client_allow("10.200.0.50", kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
  client_allow("aa:bb:cc:dd:ee:ff", kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
  const auto accepts = [](char op) {
    return std::vector<std::string>{
        strfmt("iptables -t nat -%c HS_PRE_10.200.0.32_27 -s 10.200.0.50 -j ACCEPT", op),
        strfmt("iptables -t nat -%c HS_POST_10.200.0.32_27 -d 10.200.0.50 -j ACCEPT", op),
        strfmt("iptables -%c HS_FWS_10.200.0.32_27 -s 10.200.0.50 -j ACCEPT", op),
        strfmt("iptables -%c HS_FWD_10.200.0.32_27 -d 10.200.0.50 -j ACCEPT", op)};
  };
  auto lines = rule_lines(rr);
  EXPECT_TRUE(lines_with(lines, "iptables -t mangle").empty());
  std::vector<std::string> own;
  for (const auto& l : lines)
    if (l.ends_with("10.200.0.50 -j ACCEPT")) own.push_back(l);
  EXPECT_EQ(own, accepts('I'));
  // Removed as a client's rules are: every copy the listing holds, its chains with it.
  rr.clear();
  rr.answer("iptables-save", client_rules_listing({{"10.200.0.50", "", ""}}));
  client_deny("10.200.0.50", kDeviceText, kDeviceText, kDeviceText, kDeviceText, 1);
  lines = lines_with(rule_lines(rr), "iptables -");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 1),
            std::vector<std::string>{accepts('D')[0]});
  EXPECT_EQ(lines.size(), 4u * 5u);  // the accept, and two jumps and two chains of each kind
  EXPECT_TRUE(lines_with(lines, "tc ").empty());
}

TEST_F(admission, AddressesReachRulesInCanonicalForm) {
  recording_runner rr;
  // iptables would read "010" as octal (8): the rule must name the address the check accepted.
  client_allow("010.200.0.010", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  auto lines = rule_lines(rr);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("010."), std::string::npos) << l;
  EXPECT_EQ(lines_with(lines, "iptables -t nat -I HS_PRE_10.200.0.0_27 -s 10.200.0.10 ").size(),
            1u);
}

TEST_F(admission, BadAddressOrTagGivesNoRulesAndOneLogLine) {
  struct row {
    const char *address, *cls, *mark, *quoted;
  };
  const row rows[] = {
      {"10.200.0", "0xa", "0x4268", "'10.200.0'"},
      {"10.200.0.10;reboot", "0xa", "0x4268", "'10.200.0.10;reboot'"},
      {"", "0xa", "0x4268", "''"},
      {"10.200.0.10", "0xzz", "0x4268", "'0xzz'"},
      {"10.200.0.10", "0xa", "17000", "'17000'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.quoted);
    recording_runner rr;
    log_capture logs;
    EXPECT_FALSE(client_allow(r.address, "1024kbit", "512kbit", r.cls, r.mark, 0));
    EXPECT_TRUE(rr.commands().empty());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].second.find(r.quoted), std::string::npos) << logs.lines()[0].second;
  }
}

TEST_F(admission, RatesTcDoesNotTakeAdmitUnshapedWithOneLogLine) {
  // No rate attributes at all (the plain Accept), a one-part Rate-Limit, rates that would
  // change what tc does: the client still gets its counting and accept rules.
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"", "512k"},
      {"1024kbit; reboot", "512kbit"},
      {"1024kbit", "512kbit burst 1 drop"},
      {"1024kbit\nqdisc del dev br-lan root", "512kbit"},
      {"1024kbit", "99999999999kbit"},
  };
  for (auto [down, up] : rows) {
    SCOPED_TRACE(std::string(down) + "/" + up);
    recording_runner rr;
    log_capture logs;
    EXPECT_TRUE(client_allow("10.200.0.10", down, up, "0xa", "0x4268", 0));
    auto lines = rule_lines(rr);
    EXPECT_EQ(lines_with(lines, "iptables -t mangle -I HS_UP_10.200.0.0_27 -s 10.200.0.10").size(),
              1u);
    EXPECT_TRUE(lines_with(lines, "tc ").empty());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].second.find("10.200.0.10 admitted unshaped"), std::string::npos)
        << logs.lines()[0].second;
    EXPECT_EQ(logs.lines()[0].second.find('\n'), std::string::npos);
  }
}

TEST_F(admission, GbitRatesAreShaped) {
  recording_runner rr;
  EXPECT_TRUE(client_allow("10.200.0.10", "1gbit", "1gbit", "0xa", "0x4268", 0));
  EXPECT_EQ(lines_with(rule_lines(rr), "tc ").size(), 3u);
}

TEST_F(admission, RulesThatDoNotGoInAreReported) {
  recording_runner rr;
  rr.status("iptables", 1);  // the batch and each one-by-one command refused
  EXPECT_FALSE(client_allow("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0));
  // The block chains that admission was to make are not taken as made: the next admission reads
  // them again (the listing shows none) and makes them.
  rr.status("iptables", 0);
  rr.clear();
  EXPECT_TRUE(client_allow("10.200.0.11", "1024kbit", "512kbit", "0xb", "0x4269", 0));
  EXPECT_EQ(rr.commands().front(), "iptables-save");
  EXPECT_EQ(lines_with(rule_lines(rr), "iptables -t mangle -N HS_UP_10.200.0.0_").size(), 2u);
}

// An iptables-save listing holding the rules of 10.200.0.10, each four times, of 10.200.0.11 in
// the same blocks and of 10.200.0.100 in another /27.
std::string listing_with_copies() {
  return client_rules_listing({{"10.200.0.10", "0x4268", "0xa", 4},
                               {"10.200.0.11", "0x4269", "0xb"},
                               {"10.200.0.100", "0x426c", "0xe"}});
}

// "tc filter show" of the bridge: 10.200.0.10's download filter twice (admitted twice), the
// filter of 10.200.0.11, a filter of another prio and one with two keys on the same address.
const char* const kRootFilters =
    "filter protocol ip pref 1 u32 chain 0 \n"
    "filter protocol ip pref 1 u32 chain 0 fh 800: ht divisor 1 \n"
    "filter protocol ip pref 1 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 *flowid 1:a "
    "not_in_hw \n"
    "  match 0ac8000a/ffffffff at 16\n"
    "filter protocol ip pref 1 u32 chain 0 fh 800::801 order 2049 key ht 800 bkt 0 *flowid 1:b "
    "not_in_hw \n"
    "  match 0ac8000b/ffffffff at 16\n"
    "filter protocol ip pref 1 u32 chain 0 fh 800::802 order 2050 key ht 800 bkt 0 *flowid 1:a "
    "not_in_hw \n"
    "  match 0ac8000a/ffffffff at 16\n"
    "filter protocol ip pref 1 u32 chain 0 fh 800::803 order 2051 key ht 800 bkt 0 *flowid 1:a \n"
    "  match 0ac8000a/ffffffff at 16\n"
    "  match 00000050/0000ffff at 20\n"
    "filter protocol ip pref 7 u32 chain 0 fh 801::800 order 2048 key ht 801 bkt 0 *flowid 1:a \n"
    "  match 0ac8000a/ffffffff at 16\n";
const char* const kIngressFilters =
    "filter protocol ip pref 50 u32 chain 0 \n"
    "filter protocol ip pref 50 u32 chain 0 fh 800: ht divisor 1 \n"
    "filter protocol ip pref 50 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 *flowid "
    "ffff:4268 not_in_hw \n"
    "  match 0ac8000a/ffffffff at 12\n"
    "\taction order 1:  police 0x1 rate 512Kbit burst 96Kb mtu 2Kb action drop overhead 0b \n"
    "\tref 1 bind 1\n"
    "filter protocol ip pref 50 u32 chain 0 fh 800::801 order 2049 key ht 800 bkt 0 *flowid "
    "ffff:4269 not_in_hw \n"
    "  match 0ac8000b/ffffffff at 12\n";

TEST(tc_listing, FiltersWithTheirHandlesAndKeys) {
  auto filters = clients_detail::parse_tc_filters(kRootFilters);
  ASSERT_EQ(filters.size(), 5u);
  EXPECT_EQ(filters[0].prio, 1);
  EXPECT_EQ(filters[0].handle, "800::800");
  ASSERT_EQ(filters[0].matches.size(), 1u);
  EXPECT_EQ(filters[0].matches[0].key, 0x0ac8000au);
  EXPECT_EQ(filters[0].matches[0].mask, 0xffffffffu);
  EXPECT_EQ(filters[0].matches[0].offset, 16);
  EXPECT_EQ(filters[3].matches.size(), 2u);
  EXPECT_EQ(filters[4].prio, 7);
  // Headers, hash tables and handles of another form are no filters to delete.
  EXPECT_TRUE(clients_detail::parse_tc_filters("filter pref 1 u32 fh 800: ht divisor 1\n"
                                               "filter pref 1 u32 fh 800::0 order 0\n"
                                               "filter pref 1 u32 fh 800::80;reboot order 1\n"
                                               "filter pref x u32 fh 800::801 order 1\n")
                  .empty());
}

TEST_F(admission, DenyRemovesOnlyTheClientsOwnRules) {
  start("10.200.0.10", "1024kbit", "512kbit");
  start("10.200.0.11", "2048kbit", "1024kbit");
  start("192.168.55.2", "1024kbit", "1024kbit");
  recording_runner rr;
  rr.answer("iptables-save", listing_with_copies());
  rr.answer("tc filter show dev br-lan parent 1:0", std::string(kRootFilters));
  rr.answer("tc filter show dev br-lan parent ffff:0", std::string(kIngressFilters));
  client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  auto lines = rule_lines(rr);
  std::vector<std::string> expected;
  for (const char* rule :
       {"-t mangle -D HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4268",
        "-t mangle -D HS_DN_10.200.0.0_27 -d 10.200.0.10 -j MARK --set-mark 0xa",
        "-t nat -D HS_PRE_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT",
        "-t nat -D HS_POST_10.200.0.0_27 -d 10.200.0.10 -j ACCEPT",
        "-D HS_FWS_10.200.0.0_27 -s 10.200.0.10 -j ACCEPT",
        "-D HS_FWD_10.200.0.0_27 -d 10.200.0.10 -j ACCEPT"})
    expected.insert(expected.end(), 4, std::string("iptables ") + rule);
  // Every copy, and no chain: 10.200.0.11 is still in them.
  EXPECT_EQ(lines_with(lines, "iptables -"), expected);
  // Its policer, both copies of its download filter and its class, by handle: the other
  // sessions' shaping is not touched, the guest interfaces not even listed.
  EXPECT_EQ(lines_with(lines, "tc "),
            (std::vector<std::string>{
                "tc filter show dev br-lan parent ffff:0",
                "tc filter show dev br-lan parent 1:0",
                "tc filter del dev br-lan parent ffff:0 protocol ip prio 50 handle 800::800 u32",
                "tc filter del dev br-lan parent 1:0 protocol ip prio 1 handle 800::800 u32",
                "tc filter del dev br-lan parent 1:0 protocol ip prio 1 handle 800::802 u32",
                "tc class del dev br-lan parent 1:0 classid 1:0xa",
            }));
  // The listing for the block chains and for the copies, two filter listings, one restore for
  // the three tables, one tc batch.
  EXPECT_EQ(rr.commands().size(), 6u);
}

TEST_F(admission, SecondDenyFindsNothingOfTheClientLeft) {
  start("10.200.0.11", "2048kbit", "1024kbit");
  recording_runner rr;
  rr.answer("iptables-save", std::string("*mangle\nCOMMIT\n*nat\nCOMMIT\n*filter\nCOMMIT\n"));
  rr.answer("tc filter show dev br-lan parent 1:0",
            "filter protocol ip pref 1 u32 chain 0 fh 800::801 order 2049 key ht 800 bkt 0 *flowid "
            "1:b \n  match 0ac8000b/ffffffff at 16\n");
  client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  auto lines = rule_lines(rr);
  EXPECT_EQ(lines_with(lines, "iptables -"), std::vector<std::string>{});
  EXPECT_EQ(lines_with(lines, "tc filter del"), std::vector<std::string>{});
  EXPECT_EQ(lines_with(lines, "tc filter add"), std::vector<std::string>{});
}

TEST_F(admission, DenyOfAGuestListsAndDeletesOnEachInterface) {
  start("192.168.55.2", "1024kbit", "1024kbit");
  recording_runner rr;
  rr.answer("tc filter show dev wlan1-1 parent 1:0",
            "filter protocol ip pref 1 u32 chain 0 fh 800::805 order 2053 key ht 800 bkt 0 *flowid "
            "1:d \n  match c0a83702/ffffffff at 16\n");
  client_deny("192.168.55.2", "1024kbit", "1024kbit", "0xd", "0x426b", 0);
  auto lines = rule_lines(rr);
  EXPECT_EQ(lines_with(lines, "tc filter show").size(), 4u);
  EXPECT_EQ(lines_with(lines, "tc filter del"),
            std::vector<std::string>{
                "tc filter del dev wlan1-1 parent 1:0 protocol ip prio 1 handle 800::805 u32"});
  EXPECT_EQ(lines_with(lines, "tc class del"),
            (std::vector<std::string>{"tc class del dev wlan0-1 parent 1:0 classid 1:0xd",
                                      "tc class del dev wlan1-1 parent 1:0 classid 1:0xd"}));
  for (const auto& l : lines) EXPECT_EQ(l.find("br-lan"), std::string::npos) << l;
}

TEST_F(admission, DenyWithoutAFilterListingClearsThePrioAndShapesTheOthersAgain) {
  start("10.200.0.10", "1024kbit", "512kbit");
  start("10.200.0.11", "2048kbit", "1024kbit");
  start("10.200.0.12", "4096kbit", "100kbit");
  start("192.168.55.2", "1024kbit", "1024kbit");
  recording_runner rr;
  rr.answer("tc filter show", std::nullopt);
  client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  // "filter del ... prio N" deletes every filter of that prio: the other two main-LAN sessions
  // are shaped again, in list order; the guest interfaces are not touched.
  EXPECT_EQ(
      lines_with(rule_lines(rr), "tc "),
      collapse_all({
          "tc filter show dev br-lan parent ffff:0",
          "tc filter del dev br-lan parent ffff:0 protocol ip prio 50",
          "tc filter del dev br-lan parent 1:0 protocol ip prio 1",
          "tc class del dev br-lan parent 1:0 classid 1:0xa",
          "tc class replace dev br-lan parent 1:0 classid 1:0xb htb rate 2048kbit ceil 2048kbit",
          "tc filter add dev br-lan parent 1:0 protocol ip  prio 1 u32 match ip dst 10.200.0.11 "
          "flowid 1:0xb",
          "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src 10.200.0.11 "
          "police rate 1024kbit burst 192kbit drop flowid ffff:0x4269",
          "tc class replace dev br-lan parent 1:0 classid 1:0xc htb rate 4096kbit ceil 4096kbit",
          "tc filter add dev br-lan parent 1:0 protocol ip  prio 1 u32 match ip dst 10.200.0.12 "
          "flowid 1:0xc",
          "tc filter add dev br-lan parent ffff:0 protocol ip prio 50 u32 match ip src 10.200.0.12 "
          "police rate 100kbit burst 18kbit drop flowid ffff:0x426a",
      }));
}

TEST_F(admission, DenyWithoutAListingDeletesOneByOneThreeTimes) {
  recording_runner rr;
  rr.answer("iptables-save", std::nullopt);
  client_deny("10.200.0.10", "1024kbit", "512kbit", "0xa", "0x4268", 0);
  auto ipt = lines_with(rule_lines(rr), "iptables ");
  EXPECT_EQ(ipt.size(), 18u);
  EXPECT_EQ(ipt[0],
            "iptables -t mangle -D HS_UP_10.200.0.0_27 -s 10.200.0.10 -j MARK --set-mark 0x4268");
}

}  // namespace
