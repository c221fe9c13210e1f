#include "clients/admission.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "clients/address_blocks.h"
#include "clients/client_table.h"
#include "clients/rules_internal.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/strutil.h"

using namespace clients_detail;

namespace {

// Rule texts, one function per kind, each in `chain`: its kind's chain of the address's block.
std::string upload_mark_rule(char op, std::string_view chain, std::string_view a,
                             std::string_view mark) {
  return strfmt("-t mangle -%c %.*s -s %.*s -j MARK --set-mark %.*s", op, int(chain.size()),
                chain.data(), int(a.size()), a.data(), int(mark.size()), mark.data());
}
std::string download_mark_rule(char op, std::string_view chain, std::string_view a,
                               std::string_view tag) {
  return strfmt("-t mangle -%c %.*s -d %.*s -j MARK --set-mark %.*s", op, int(chain.size()),
                chain.data(), int(a.size()), a.data(), int(tag.size()), tag.data());
}
// The kinds of accept rule, in the order admission adds them.
constexpr const block_tree* kAcceptTrees[] = {&kNatFromTree, &kNatToTree, &kForwardFromTree,
                                              &kForwardToTree};
std::string accept_rule(char op, const block_tree& tree, std::string_view chain,
                        std::string_view a) {
  const std::string table =
      tree.table == "filter" ? std::string() : "-t " + std::string(tree.table) + " ";
  return strfmt("%s-%c %.*s %s %.*s -j ACCEPT", table.c_str(), op, int(chain.size()), chain.data(),
                tree.by_source ? "-s" : "-d", int(a.size()), a.data());
}

// The chain of `tree` that holds the rules of `address`, whether it is there or not.
std::string block_of(const block_tree& tree, std::uint32_t address) {
  return block_path(tree, address).back().name;
}

std::string class_rule(const char* verb, const std::string& dev, const session_rules& s) {
  return strfmt("class %s dev %s parent 1:0 classid 1:%s htb rate %s ceil %s", verb, dev.c_str(),
                s.class_tag.c_str(), s.download_text.c_str(), s.download_text.c_str());
}
std::string download_filter_add(const std::string& dev, const session_rules& s) {
  return strfmt("filter add dev %s parent 1:0 protocol ip  prio 1 u32 match ip dst %s flowid 1:%s",
                dev.c_str(), s.address.c_str(), s.class_tag.c_str());
}
std::string upload_policer_add(const std::string& dev, const session_rules& s) {
  return strfmt(
      "filter add dev %s parent ffff:0 protocol ip prio 50 u32 match ip src %s police rate %s "
      "burst %dkbit drop flowid ffff:%s",
      dev.c_str(), s.address.c_str(), s.upload_text.c_str(), policer_burst_kbit(s.upload_text),
      s.mark_tag.c_str());
}

// Where the filters of a session sit: its download filter under the HTB root, its upload
// policer under the ingress qdisc, each keyed on its address in the IP header.
constexpr std::string_view kDownloadParent = "1:0";
constexpr int kDownloadPrio = 1;
constexpr int kDestinationOffset = 16;
constexpr std::string_view kUploadParent = "ffff:0";
constexpr int kUploadPrio = 50;
constexpr int kSourceOffset = 12;
constexpr std::uint32_t kWholeAddress = 0xffffffffu;

std::string filter_del_rule(const std::string& dev, std::string_view parent, int prio,
                            const std::string& handle) {
  return strfmt("filter del dev %s parent %.*s protocol ip prio %d handle %s u32", dev.c_str(),
                static_cast<int>(parent.size()), parent.data(), prio, handle.c_str());
}

// The deletions, by handle, of every filter under `parent` at `prio` on `dev` whose one key is
// `address` at `offset`: each copy of one session's filter and no other session's. nullopt when
// the filters cannot be listed.
std::optional<std::vector<std::string>> filter_dels(const std::string& dev, std::string_view parent,
                                                    int prio, int offset,
                                                    std::string_view address) {
  auto wanted = parse_ipv4(address);
  auto filters = read_tc_filters(dev, parent);
  if (!wanted || !filters) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& f : *filters) {
    if (f.prio != prio || f.matches.size() != 1) continue;
    const tc_match& m = f.matches.front();
    if (m.offset == offset && m.mask == kWholeAddress && m.key == *wanted)
      out.push_back(filter_del_rule(dev, parent, prio, f.handle));
  }
  return out;
}

std::optional<std::vector<std::string>> upload_policer_dels(const std::string& dev,
                                                            std::string_view address) {
  return filter_dels(dev, kUploadParent, kUploadPrio, kSourceOffset, address);
}

// Every running session, with its canonical address. Takes client_table_mutex.
std::vector<session_rules> running_sessions() {
  std::vector<session_rules> out;
  std::lock_guard lock(client_table_mutex);
  for (client_record* r = client_table_head(); r; r = r->next) {
    if (!address_session_running(*r)) continue;
    auto a = canonical_ipv4(r->address);
    if (!a) continue;
    out.push_back({*a, r->download_text, r->upload_text, r->class_tag, r->mark_tag});
  }
  return out;
}

// Clears the shaping filters of `dev`, deletes the class `class_gone` when it is a tag, and puts
// back the class and filters of each shapeable session of `sessions` shaped on `dev`: the road
// when the filters of a device cannot be listed.
void shaping_reset_into(rule_batch& batch, const std::string& dev,
                        const std::vector<session_rules>& sessions,
                        std::string_view class_gone = {}) {
  // "filter del ... prio N" deletes every filter of that prio on the device, not only one
  // client's: so the prio is cleared once and the filters of `sessions` are added again.
  batch.tc("filter del dev " + dev + " parent ffff:0 protocol ip prio 50");
  batch.tc("filter del dev " + dev + " parent 1:0 protocol ip prio 1");
  if (is_valid_tag_text(class_gone))
    batch.tc("class del dev " + dev + " parent 1:0 classid 1:" + std::string(class_gone));
  for (const auto& s : sessions) {
    if (!shapeable(s)) continue;
    auto devs = shaping_devices(s.address);
    if (std::find(devs.begin(), devs.end(), dev) == devs.end()) continue;
    batch.tc(class_rule("replace", dev, s));
    batch.tc(download_filter_add(dev, s));
    batch.tc(upload_policer_add(dev, s));
  }
}

// Running sessions other than the one at `address`, for the road without filter listings.
std::vector<session_rules> sessions_besides(std::string_view address) {
  std::vector<session_rules> others;
  for (auto& s : running_sessions())
    if (s.address != address) others.push_back(std::move(s));
  return others;
}

// Appends the removal of one session's class and filters on each of its devices; every other
// session's shaping stays as it is.
void shaping_removal_into(rule_batch& batch, const session_rules& gone) {
  for (const auto& dev : shaping_devices(gone.address)) {
    auto dels = upload_policer_dels(dev, gone.address);
    auto download_dels =
        dels ? filter_dels(dev, kDownloadParent, kDownloadPrio, kDestinationOffset, gone.address)
             : std::nullopt;
    if (!download_dels) {
      shaping_reset_into(batch, dev, sessions_besides(gone.address), gone.class_tag);
      continue;
    }
    for (const auto& l : *dels) batch.tc(l);
    for (const auto& l : *download_dels) batch.tc(l);
    if (is_valid_tag_text(gone.class_tag))
      batch.tc("class del dev " + dev + " parent 1:0 classid 1:" + gone.class_tag);
  }
}

void shaping_into(rule_batch& batch, const session_rules& s) {
  for (const auto& dev : shaping_devices(s.address)) {
    batch.tc(class_rule("add", dev, s));
    batch.tc(download_filter_add(dev, s));
    batch.tc(upload_policer_add(dev, s));
  }
}

// Appends the deletion of `copies` copies of `rule`, and of the block chains that leaves empty.
void delete_copies_into(rule_batch& batch, const deletable_rule& rule, int copies) {
  for (int n = copies; n > 0; --n) batch.iptables(rule.deletion);
  if (rule.tree) leave_block_into(batch, *rule.tree, rule.rule.address, copies);
}

}  // namespace

bool is_valid_rate_text(std::string_view text) {
  std::size_t digits = 0;
  bool above_zero = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    above_zero |= text[digits++] != '0';
  if (digits == 0 || digits > kRateDigitsMax || !above_zero) return false;
  std::string_view unit = text.substr(digits);
  return unit == "bit" || unit == "kbit" || unit == "mbit" || unit == "gbit";
}

bool is_valid_tag_text(std::string_view text) {
  if (text.size() < 3 || text.size() > 6 || text.substr(0, 2) != "0x") return false;
  for (char c : text.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int policer_burst_kbit(std::string_view upload_text) {
  long long u = 0;
  std::size_t digits = 0;
  for (; digits < upload_text.size(); ++digits) {
    char c = upload_text[digits];
    if (c < '0' || c > '9' || u > INT32_MAX) break;
    u = u * 10 + (c - '0');
  }
  // tc reads "mbit" and "gbit" as 1000 and 1000000 kbit; the burst is taken of the rate in kbit.
  std::string_view unit = upload_text.substr(digits);
  if (unit == "mbit") u *= 1000;
  if (unit == "gbit") u *= 1000000;
  if (u > INT32_MAX) u = INT32_MAX;
  return static_cast<int>(static_cast<double>(static_cast<int>(u) / 8) * 1.5);
}

namespace clients_detail {

bool shapeable(const session_rules& s) {
  return is_valid_rate_text(s.download_text) && is_valid_rate_text(s.upload_text) &&
         is_valid_tag_text(s.class_tag) && is_valid_tag_text(s.mark_tag);
}

std::vector<std::string> shaping_devices(std::string_view address) {
  std::vector<std::string> out;
  if (address.starts_with("10.200.")) {
    if (is_ifname(g_lan_bridge)) out.push_back(g_lan_bridge);
    return out;
  }
  for (const auto& w : g_wifi_ifaces)
    if (is_ifname(w + "-1")) out.push_back(w + "-1");
  return out;
}

void reshape_into(rule_batch& batch, const session_rules& session) {
  if (!shapeable(session)) return;
  for (const auto& dev : shaping_devices(session.address)) {
    auto dels = upload_policer_dels(dev, session.address);
    if (!dels) {
      shaping_reset_into(batch, dev, running_sessions());
      continue;
    }
    for (const auto& l : *dels) batch.tc(l);
    batch.tc(class_rule("replace", dev, session));
    batch.tc(upload_policer_add(dev, session));
  }
}

bool allow_into(rule_batch& batch, std::string_view address, std::string_view download_text,
                std::string_view upload_text, std::string_view class_tag, std::string_view mark_tag,
                int device) {
  auto a = canonical_ipv4(address);
  auto accept_into = [&] {
    const std::uint32_t n = *parse_ipv4(*a);
    for (const block_tree* t : kAcceptTrees)
      batch.iptables(accept_rule('I', *t, enter_block_into(batch, *t, n), *a));
  };
  if (device == 1) {
    if (!a) return false;  // a MAC line: the portal admits it
    accept_into();
    return true;
  }
  if (!a) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "client_allow: '%s' is not an IPv4 address, no rules added", for_log(address).c_str());
    return false;
  }
  for (std::string_view tag : {class_tag, mark_tag}) {
    if (!is_valid_tag_text(tag)) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "client_allow: tag '%s' of %s refused, no rules added", for_log(tag).c_str(),
              a->c_str());
      return false;
    }
  }
  const std::uint32_t n = *parse_ipv4(*a);
  batch.iptables(upload_mark_rule('I', enter_block_into(batch, kUploadMarkTree, n), *a, mark_tag));
  batch.iptables(
      download_mark_rule('I', enter_block_into(batch, kDownloadMarkTree, n), *a, class_tag));
  accept_into();
  session_rules s{*a, std::string(download_text), std::string(upload_text), std::string(class_tag),
                  std::string(mark_tag)};
  if (shapeable(s))
    shaping_into(batch, s);
  else
    log_msg(kLogWarning, kWhereVarnholt, __LINE__, 0,
            "client_allow: %s admitted unshaped, rates '%s' and '%s' are not rates tc takes",
            a->c_str(), for_log(download_text).c_str(), for_log(upload_text).c_str());
  return true;
}

std::vector<deletable_rule> client_rules_of(const session_rules& s) {
  std::vector<deletable_rule> out, earlier;
  auto address = parse_ipv4(s.address);
  if (!address) return out;
  auto rule = [&](const block_tree& tree, std::optional<std::uint32_t> mark, auto deletion) {
    const std::string block = block_of(tree, *address);
    out.push_back(
        {{std::string(tree.table), block, *address, tree.by_source, mark}, deletion(block), &tree});
    earlier.push_back(
        {{std::string(tree.table), std::string(tree.base_chain), *address, tree.by_source, mark},
         deletion(tree.base_chain),
         nullptr});
  };
  auto mark_of = [](std::string_view tag) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(tag).c_str(), nullptr, 16));
  };
  if (is_valid_tag_text(s.mark_tag))
    rule(kUploadMarkTree, mark_of(s.mark_tag), [&](std::string_view chain) {
      return upload_mark_rule('D', chain, s.address, s.mark_tag);
    });
  if (is_valid_tag_text(s.class_tag))
    rule(kDownloadMarkTree, mark_of(s.class_tag), [&](std::string_view chain) {
      return download_mark_rule('D', chain, s.address, s.class_tag);
    });
  for (const block_tree* t : kAcceptTrees)
    rule(*t, std::nullopt,
         [&](std::string_view chain) { return accept_rule('D', *t, chain, s.address); });
  out.insert(out.end(), std::make_move_iterator(earlier.begin()),
             std::make_move_iterator(earlier.end()));
  return out;
}

void deny_iptables_into(rule_batch& batch, const iptables_listing& listing,
                        const std::vector<session_rules>& sessions) {
  for (const auto& s : sessions)
    for (const auto& r : client_rules_of(s)) delete_copies_into(batch, r, listing.count(r.rule));
}

}  // namespace clients_detail

bool client_allow(std::string_view address, std::string_view download_text,
                  std::string_view upload_text, std::string_view class_tag,
                  std::string_view mark_tag, int device) {
  rule_batch batch;
  if (!allow_into(batch, address, download_text, upload_text, class_tag, mark_tag, device))
    return false;
  return batch.commit();
}

void client_deny(std::string_view address, std::string_view download_text,
                 std::string_view upload_text, std::string_view class_tag,
                 std::string_view mark_tag, int device) {
  auto a = canonical_ipv4(address);
  if (!a) {
    if (device == 0)
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "client_deny: '%s' is not an IPv4 address, nothing removed",
              for_log(address).c_str());
    return;
  }
  // A device's texts are no tags: it has accept rules only, and no shaping.
  session_rules gone{*a, std::string(download_text), std::string(upload_text),
                     std::string(class_tag), std::string(mark_tag)};
  rule_batch batch;
  if (device == 0) shaping_removal_into(batch, gone);
  const auto rules = client_rules_of(gone);
  if (auto copies = rule_copies(rules)) {
    for (std::size_t i = 0; i < rules.size(); ++i)
      delete_copies_into(batch, rules[i], (*copies)[i]);
    batch.commit();
    return;
  }
  // Nothing to count with: delete one by one, three times, as many copies as that reaches.
  batch.commit();
  for (int i = 0; i < 3; ++i)
    for (const auto& r : rules)
      if (r.tree) iptables_command(r.deletion);
  forget_block_chains();
}
