#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "recording_runner.h"
#include "uplink/queries.h"

namespace {

// Command texts without the single quotes the uci fronts put around their arguments.
std::vector<std::string> unquoted_commands(const recording_runner& r) {
  std::vector<std::string> out = r.commands();
  for (auto& c : out) c.erase(std::remove(c.begin(), c.end(), '\''), c.end());
  return out;
}

constexpr const char* kRandomDigits =
    "echo `head /dev/urandom | tr -dc \"0123456789\" | head -c11`";
constexpr const char* kQuiet = " > /dev/null 2>&1";

std::string get(const std::string& path) { return "uci -q get " + path; }
std::string set(const std::string& assignment) { return "uci set " + assignment + kQuiet; }

// What a section without the mobility domain gets, read and set in order.
std::vector<std::string> roaming_section(int i, const std::string& suffix) {
  const std::string s = "wireless.default_radio" + std::to_string(i) + ".";
  std::vector<std::string> out = {get(s + "mobility_domain"), set(s + "mobility_domain=b5tt")};
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"ft_psk_generate_local", "1"},
                                                        {"nasid", std::to_string(i) + suffix},
                                                        {"ieee80211r", "1"},
                                                        {"ieee80211k", "1"},
                                                        {"ieee80211v", "1"}}) {
    out.push_back(get(s + option));
    out.push_back(set(s + option + "=" + value));
  }
  return out;
}

TEST(FastRoaming, SectionsWithoutTheDomainGetItThenCommitAndReload) {
  recording_runner r;
  r.answer("head /dev/urandom", "12345678901\n");
  r.answer("default_radio0.nasid", "1\n");  // an identifier of "1" is replaced too
  enable_fast_roaming({"wlan0", "wlan1"});

  std::vector<std::string> expected = {kRandomDigits};
  for (int i : {0, 1})
    for (auto& c : roaming_section(i, "12345678901")) expected.push_back(c);
  expected.push_back(std::string("uci commit wireless") + kQuiet);
  expected.push_back(std::string("wifi") + kQuiet);
  EXPECT_EQ(unquoted_commands(r), expected);
}

TEST(FastRoaming, SectionsThatHaveTheDomainAreLeftAlone) {
  const std::string domain0 = "default_radio0.mobility_domain";
  const std::string domain1 = "default_radio1.mobility_domain";
  {
    recording_runner r;  // every section set: nothing changes, no commit, no reload
    r.answer("head /dev/urandom", "12345678901\n");
    r.answer(domain0, "b5tt\n");
    r.answer(domain1, "b5tt\n");
    enable_fast_roaming({"wlan0", "wlan1"});
    EXPECT_EQ(unquoted_commands(r),
              (std::vector<std::string>{kRandomDigits, get("wireless." + domain0),
                                        get("wireless." + domain1)}));
  }
  {
    recording_runner r;  // only the second section is new
    r.answer("head /dev/urandom", "98765432109\n");
    r.answer(domain0, "b5tt\n");
    enable_fast_roaming({"wlan0", "wlan1"});
    std::vector<std::string> expected = {kRandomDigits, get("wireless." + domain0)};
    for (auto& c : roaming_section(1, "98765432109")) expected.push_back(c);
    expected.push_back(std::string("uci commit wireless") + kQuiet);
    expected.push_back(std::string("wifi") + kQuiet);
    EXPECT_EQ(unquoted_commands(r), expected);
  }
}

TEST(FastRoaming, NothingWithoutRandomDigits) {
  for (const std::optional<std::string>& digits :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    recording_runner r;
    r.answer("head /dev/urandom", digits);
    enable_fast_roaming({"wlan0"});
    EXPECT_EQ(r.commands(), std::vector<std::string>{kRandomDigits});
  }
}

TEST(LanBlockRules, AppendedUnlessLastRuleIsBlockAll) {
  const std::string read_last = get("firewall.@rule[-1].name");
  for (const std::optional<std::string>& last :
       {std::optional<std::string>("BlockAll\n"), std::optional<std::string>()}) {
    recording_runner r;
    r.answer("firewall.@rule[-1].name", last);
    ensure_lan_block_rules();
    EXPECT_EQ(unquoted_commands(r), std::vector<std::string>{read_last});
  }

  recording_runner r;
  r.answer("firewall.@rule[-1].name", "Allow-Ping\n");
  ensure_lan_block_rules();
  const std::string add = std::string("uci add firewall rule") + kQuiet;
  const std::string commit = std::string("uci commit firewall") + kQuiet;
  auto opt = [](const std::string& o) { return set("firewall.@rule[-1]." + o); };
  EXPECT_EQ(unquoted_commands(r), (std::vector<std::string>{read_last,
                                                            add,
                                                            opt("src=lan"),
                                                            opt("dest_port=22"),
                                                            opt("proto=tcp"),
                                                            opt("name=Allow SSH"),
                                                            opt("target=ACCEPT"),
                                                            commit,
                                                            add,
                                                            opt("src=lan"),
                                                            opt("dest_port=67"),
                                                            opt("proto=udp"),
                                                            opt("name=Allow DHCP"),
                                                            opt("target=ACCEPT"),
                                                            commit,
                                                            add,
                                                            opt("src=lan"),
                                                            opt("dest=wan"),
                                                            opt("name=BlockAll"),
                                                            opt("target=DROP"),
                                                            commit}));
}

TEST(Radio0Htmode, Vht80OrUnsetBecomesHt40Plus) {
  const std::vector<std::string> change = {"uci set wireless.radio0.htmode=HT40+",
                                           "uci commit wireless", "wifi"};
  const struct {
    std::optional<std::string> htmode;
    bool changes;
  } cases[] = {
      {"VHT80\n", true}, {"", true}, {"HT20\n", false}, {"VHT40\n", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    recording_runner r;
    r.answer("wireless.radio0.htmode", c.htmode);
    fix_radio0_htmode();
    std::vector<std::string> expected = {get("wireless.radio0.htmode")};
    if (c.changes) expected.insert(expected.end(), change.begin(), change.end());
    EXPECT_EQ(unquoted_commands(r), expected) << c.htmode.value_or("<not started>");
  }
}

}  // namespace
