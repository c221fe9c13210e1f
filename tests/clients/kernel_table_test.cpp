// The entries of a legacy table as the kernel lays them out, made by hand: the counting rules and
// chain names read from them, and malformed entries refused without reading outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "clients/kernel_table.h"
#include "core/strutil.h"

namespace {

// Builds entries one after another and the table's info, as the kernel gives them.
struct table_builder {
  ipt_getinfo info{};
  std::vector<unsigned char> bytes;
  std::vector<std::size_t> starts;  // of each entry

  // Appends one entry with a target of `name` and `data`; its offset.
  std::size_t entry(const ipt_ip& ip, std::uint64_t byte_count, const char* name,
                    std::vector<unsigned char> data) {
    const std::size_t offset = bytes.size();
    starts.push_back(offset);
    const std::size_t target_size = XT_ALIGN(sizeof(xt_entry_target) + data.size());
    ipt_entry head{};
    head.ip = ip;
    head.target_offset = sizeof(ipt_entry);
    head.next_offset = static_cast<std::uint16_t>(sizeof(ipt_entry) + target_size);
    head.counters.pcnt = byte_count / 100;
    head.counters.bcnt = byte_count;
    xt_entry_target target{};
    target.u.user.target_size = static_cast<std::uint16_t>(target_size);
    std::strncpy(target.u.user.name, name, sizeof target.u.user.name - 1);
    bytes.resize(offset + head.next_offset);
    std::memcpy(bytes.data() + offset, &head, sizeof head);
    std::memcpy(bytes.data() + offset + sizeof head, &target, sizeof target);
    std::memcpy(bytes.data() + offset + sizeof head + sizeof target, data.data(), data.size());
    return offset;
  }
  std::size_t mark(const ipt_ip& ip, std::uint64_t byte_count) {
    return entry(ip, byte_count, "MARK", std::vector<unsigned char>(8));  // xt_mark_tginfo2
  }
  std::size_t policy() { return entry({}, 0, "", std::vector<unsigned char>(sizeof(int))); }
  std::size_t chain_head(const char* chain) {
    std::vector<unsigned char> name(XT_FUNCTION_MAXNAMELEN);
    std::memcpy(name.data(), chain, std::strlen(chain));
    return entry({}, 0, XT_ERROR_TARGET, name);
  }
  void hook(unsigned h, std::size_t entry_offset, std::size_t policy_offset) {
    info.valid_hooks |= 1u << h;
    info.hook_entry[h] = static_cast<unsigned>(entry_offset);
    info.underflow[h] = static_cast<unsigned>(policy_offset);
  }
  ipt_getinfo finished_info() const {
    ipt_getinfo out = info;
    out.size = static_cast<unsigned>(bytes.size());
    return out;
  }
  // The entry header at `offset`, to change it.
  void edit(std::size_t offset, const std::function<void(ipt_entry&)>& change) {
    ipt_entry head;
    std::memcpy(&head, bytes.data() + offset, sizeof head);
    change(head);
    std::memcpy(bytes.data() + offset, &head, sizeof head);
  }
};

ipt_ip by_source(const char* address, const char* mask = "255.255.255.255", bool negated = false) {
  ipt_ip ip{};
  inet_pton(AF_INET, address, &ip.src);
  inet_pton(AF_INET, mask, &ip.smsk);
  if (negated) ip.invflags = IPT_INV_SRCIP;
  return ip;
}
ipt_ip by_destination(const char* address, const char* mask = "255.255.255.255") {
  ipt_ip ip{};
  inet_pton(AF_INET, address, &ip.dst);
  inet_pton(AF_INET, mask, &ip.dmsk);
  return ip;
}

// A small mangle table: PREROUTING and POSTROUTING with rules of every shape the reading counts
// or passes over, then a chain of the table's own, an upload and a download block chain, and the
// table's end.
struct mangle_table {
  table_builder t;
  std::size_t first_rule, pre_policy, post_first, post_policy, own_chain;
  mangle_table() {
    first_rule = t.mark(by_source("10.200.0.10"), 1500);
    t.mark(by_source("10.200.0.11", "255.255.255.255", true), 60);  // negated
    t.entry(by_source("10.200.0.12"), 70, "", std::vector<unsigned char>(sizeof(int)));  // a jump
    t.mark(by_destination("10.200.0.13"), 80);  // the other side
    pre_policy = t.policy();
    post_first = t.mark(by_destination("10.200.0.14"), 700);
    t.mark(by_destination("10.200.0.0", "255.255.255.0"), 90);  // a subnet
    t.mark(by_destination("10.200.0.14"), 650);                 // a second copy
    post_policy = t.policy();
    own_chain = t.chain_head("FORW_HSDEV");
    t.policy();
    t.chain_head("HS_UP_10.200.0.0_27");
    t.mark(by_source("10.200.0.20"), 300);
    t.mark(by_destination("10.200.0.22"), 30);  // the other side
    t.policy();
    t.chain_head("HS_DN_10.200.0.0_27");
    t.mark(by_destination("10.200.0.21"), 400);
    t.policy();
    t.chain_head(XT_ERROR_TARGET);
    t.hook(NF_INET_PRE_ROUTING, first_rule, pre_policy);
    t.hook(NF_INET_POST_ROUTING, post_first, post_policy);
  }
};

std::string readings_text(const std::vector<counter_reading>& readings) {
  std::string out;
  for (const auto& r : readings)
    out += ipv4_to_text(r.address) + "=" + std::to_string(r.bytes) + " ";
  return out;
}

TEST(kernel_table, CountingRulesAndChainsOfTheEntries) {
  mangle_table m;
  auto counters = kernel_counting_rules(m.t.finished_info(), m.t.bytes);
  ASSERT_TRUE(counters);
  EXPECT_EQ(readings_text(counters->upload), "10.200.0.10=1500 10.200.0.20=300 ");
  EXPECT_EQ(readings_text(counters->download), "10.200.0.14=700 10.200.0.14=650 10.200.0.21=400 ");
  EXPECT_EQ(kernel_user_chains(m.t.bytes),
            (std::vector<std::string>{"FORW_HSDEV", "HS_UP_10.200.0.0_27", "HS_DN_10.200.0.0_27"}));
  auto chains = kernel_user_chain_rules(m.t.bytes);
  ASSERT_TRUE(chains);
  std::string rules;
  for (const auto& c : *chains) rules += c.name + "=" + std::to_string(c.rules) + " ";
  EXPECT_EQ(rules, "FORW_HSDEV=0 HS_UP_10.200.0.0_27=2 HS_DN_10.200.0.0_27=1 ");
  // A table without those hooks counts the rules of its block chains only.
  ipt_getinfo no_hooks = m.t.finished_info();
  no_hooks.valid_hooks = 0;
  counters = kernel_counting_rules(no_hooks, m.t.bytes);
  ASSERT_TRUE(counters);
  EXPECT_EQ(readings_text(counters->upload), "10.200.0.20=300 ");
  EXPECT_EQ(readings_text(counters->download), "10.200.0.21=400 ");
}

TEST(kernel_table, MalformedEntriesAreRefused) {
  struct malformed {
    const char* what;
    std::function<void(mangle_table&, ipt_getinfo&)> change;
    bool counting_refused, chains_refused;
  };
  const malformed cases[] = {
      {"next offset 0",
       [](mangle_table& m, ipt_getinfo&) {
         m.t.edit(m.first_rule, [](ipt_entry& e) { e.next_offset = 0; });
       },
       true, true},
      {"next offset past the end",
       [](mangle_table& m, ipt_getinfo&) {
         m.t.edit(m.post_first, [](ipt_entry& e) { e.next_offset = 0xfff0; });
       },
       true, true},
      {"target offset inside the header",
       [](mangle_table& m, ipt_getinfo&) {
         m.t.edit(m.first_rule, [](ipt_entry& e) { e.target_offset = 8; });
       },
       true, true},
      {"target past the next entry",
       [](mangle_table& m, ipt_getinfo&) {
         m.t.edit(m.first_rule, [](ipt_entry& e) { e.target_offset = e.next_offset - 8; });
       },
       true, true},
      {"target size past the entry",
       [](mangle_table& m, ipt_getinfo&) { m.t.bytes[m.first_rule + sizeof(ipt_entry)] = 0xff; },
       true, true},
      {"target name without its end",
       [](mangle_table& m, ipt_getinfo&) {
         std::memset(m.t.bytes.data() + m.first_rule + sizeof(ipt_entry) + 2, 'M',
                     XT_EXTENSION_MAXNAMELEN);
       },
       true, true},
      {"policy past the end",
       [](mangle_table&, ipt_getinfo& info) {
         info.underflow[NF_INET_POST_ROUTING] = info.size + 8;
       },
       true, false},
      {"chain start after its policy",
       [](mangle_table& m, ipt_getinfo& info) {
         info.hook_entry[NF_INET_PRE_ROUTING] = static_cast<unsigned>(m.pre_policy + 8);
       },
       true, false},
      {"policy between two entries",
       [](mangle_table& m, ipt_getinfo& info) {
         info.underflow[NF_INET_PRE_ROUTING] = static_cast<unsigned>(m.pre_policy - 8);
       },
       true, false},
      {"two chains over the same rules",
       [](mangle_table& m, ipt_getinfo& info) {
         info.hook_entry[NF_INET_POST_ROUTING] = static_cast<unsigned>(m.first_rule);
       },
       true, false},
      {"two chains ending at one policy",
       [](mangle_table& m, ipt_getinfo& info) {
         info.hook_entry[NF_INET_FORWARD] = static_cast<unsigned>(m.pre_policy);
         info.underflow[NF_INET_FORWARD] = static_cast<unsigned>(m.pre_policy);
         info.valid_hooks |= 1u << NF_INET_FORWARD;
       },
       true, false},
      {"chain name without its end",
       [](mangle_table& m, ipt_getinfo&) {
         std::memset(m.t.bytes.data() + m.own_chain + sizeof(ipt_entry) + sizeof(xt_entry_target),
                     'F', XT_FUNCTION_MAXNAMELEN);
       },
       true, true},
  };
  for (const auto& c : cases) {
    mangle_table m;
    ipt_getinfo info = m.t.finished_info();
    c.change(m, info);
    // The vector holds exactly the entries, so a read past them shows under the sanitizer.
    EXPECT_EQ(kernel_counting_rules(info, m.t.bytes).has_value(), !c.counting_refused) << c.what;
    EXPECT_EQ(kernel_user_chains(m.t.bytes).has_value(), !c.chains_refused) << c.what;
  }
  // Every cut of a good table: chains are named, and the counting rules read once both built-in
  // chains are whole, only up to a cut between two entries.
  mangle_table m;
  const ipt_getinfo info = m.t.finished_info();
  const std::size_t chains_end = m.own_chain;
  for (std::size_t n = 0; n < m.t.bytes.size(); ++n) {
    std::vector<unsigned char> cut(m.t.bytes.begin(), m.t.bytes.begin() + n);
    const bool between_entries =
        std::find(m.t.starts.begin(), m.t.starts.end(), n) != m.t.starts.end();
    EXPECT_EQ(kernel_user_chains(cut).has_value(), between_entries) << n;
    EXPECT_EQ(kernel_counting_rules(info, cut).has_value(), n >= chains_end && between_entries)
        << n;
  }
}

// A filter table with one chain of its own holding a client's ACCEPT rules and their look-alikes,
// and a mangle PREROUTING with MARK rules of revision 2 (what "--set-mark" makes).
TEST(kernel_table, RuleCopiesCountOnlyTheRuleItself) {
  auto verdict = [](int v) {
    std::vector<unsigned char> data(sizeof v);
    std::memcpy(data.data(), &v, sizeof v);
    return data;
  };
  auto mark = [](std::uint32_t value, std::uint32_t mask) {
    std::vector<unsigned char> data(8);
    std::memcpy(data.data(), &value, 4);
    std::memcpy(data.data() + 4, &mask, 4);
    return data;
  };
  const int accept = -NF_ACCEPT - 1;
  table_builder t;
  const std::size_t pre = t.entry(by_source("10.200.0.10"), 0, "MARK", mark(0x4268, 0xffffffff));
  t.bytes[pre + sizeof(ipt_entry) + offsetof(xt_entry_target, u.user.revision)] = 2;
  const std::size_t rev0 = t.entry(by_source("10.200.0.10"), 0, "MARK", mark(0x4268, 0xffffffff));
  t.entry(by_source("10.200.0.10"), 0, "MARK", mark(0x4268, 0xffff));
  t.bytes[rev0 + sizeof(ipt_entry) + offsetof(xt_entry_target, u.user.revision)] = 0;
  const std::size_t pre_policy = t.policy();
  t.chain_head("FORW_HSDEV");
  t.entry(by_source("10.200.0.10"), 0, "", verdict(accept));
  t.entry(by_source("10.200.0.10"), 0, "", verdict(accept));
  t.entry(by_source("10.200.0.10"), 0, "", verdict(-NF_DROP - 1));
  t.entry(by_source("10.200.0.10", "255.255.255.254"), 0, "", verdict(accept));
  t.entry(by_source("10.200.0.10", "255.255.255.255", true), 0, "", verdict(accept));
  t.entry(by_destination("10.200.0.10"), 0, "", verdict(accept));
  ipt_ip with_interface = by_source("10.200.0.10");
  std::strcpy(with_interface.iniface, "br-lan");
  t.entry(with_interface, 0, "", verdict(accept));
  ipt_ip with_protocol = by_source("10.200.0.10");
  with_protocol.proto = IPPROTO_UDP;
  t.entry(with_protocol, 0, "", verdict(accept));
  t.entry({}, 0, "", verdict(XT_RETURN));  // the chain's tail
  const std::size_t other = t.chain_head("OTHER");
  t.entry(by_source("10.200.0.10"), 0, "", verdict(accept));
  t.entry({}, 0, "", verdict(XT_RETURN));
  t.chain_head(XT_ERROR_TARGET);
  t.hook(NF_INET_PRE_ROUTING, pre, pre_policy);
  const ipt_getinfo info = t.finished_info();
  const client_rule up{"mangle", "PREROUTING", 0x0ac8000a, true, 0x4268};
  const client_rule forward{"filter", "FORW_HSDEV", 0x0ac8000a, true, std::nullopt};
  EXPECT_EQ(kernel_rule_copies(info, t.bytes, up), 1);
  EXPECT_EQ(kernel_rule_copies(info, t.bytes, forward), 2);
  EXPECT_EQ(kernel_rule_copies(info, t.bytes, {"filter", "OTHER", 0x0ac8000a, true, {}}), 1);
  EXPECT_EQ(kernel_rule_copies(info, t.bytes, {"filter", "FORW_HSDEV", 0x0ac8000b, true, {}}), 0);
  EXPECT_EQ(kernel_rule_copies(info, t.bytes, {"filter", "FORW_HSDEV", 0x0ac8000a, false, {}}), 1);
  // A chain the table does not have, a built-in one without its hook.
  EXPECT_FALSE(kernel_rule_copies(info, t.bytes, {"filter", "PRE_HSDEV", 0x0ac8000a, true, {}}));
  EXPECT_FALSE(kernel_rule_copies(info, t.bytes, {"mangle", "POSTROUTING", 0x0ac8000a, false, 1}));
  // Every cut of the table, never read outside it (sanitizer): the chain counts once the head
  // of the next chain ends it.
  const std::size_t other_end =
      t.starts[std::find(t.starts.begin(), t.starts.end(), other) - t.starts.begin() + 1];
  for (std::size_t n = 0; n < t.bytes.size(); ++n) {
    std::vector<unsigned char> cut(t.bytes.begin(), t.bytes.begin() + n);
    EXPECT_EQ(kernel_rule_copies(info, cut, forward),
              n >= other_end ? std::optional(2) : std::nullopt)
        << n;
  }
}

}  // namespace
