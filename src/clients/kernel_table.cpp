#include "clients/kernel_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/runner.h"
#include "core/unique_fd.h"

namespace {

// Reads of one table before giving up: the kernel refuses the entries read (EAGAIN) when the
// table was replaced after its size was read.
constexpr int kTableReadTries = 3;

// What the reads need of one entry; the texts and data point into the entries.
struct entry_view {
  ipt_ip ip;
  std::size_t target_offset;
  std::size_t next_offset;
  std::uint64_t bytes;
  std::string_view target_name;
  unsigned target_revision;
  std::span<const unsigned char> target_data;  // what follows the target header
};

// The entry at `offset`; nullopt when it, its target or its name reaches outside `entries`.
std::optional<entry_view> entry_at(std::span<const unsigned char> entries, std::size_t offset) {
  ipt_entry head;
  if (offset > entries.size() || entries.size() - offset < sizeof head) return std::nullopt;
  std::memcpy(&head, entries.data() + offset, sizeof head);
  const std::size_t target_offset = head.target_offset, next_offset = head.next_offset;
  xt_entry_target target;
  if (target_offset < sizeof head || next_offset < target_offset + sizeof target ||
      next_offset > entries.size() - offset)
    return std::nullopt;
  const unsigned char* at = entries.data() + offset + target_offset;
  std::memcpy(&target, at, sizeof target);
  const std::size_t target_size = target.u.target_size;
  if (target_size < sizeof target || target_size > next_offset - target_offset)
    return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(at + offsetof(xt_entry_target, u.user.name));
  const std::size_t name_length = strnlen(name, sizeof target.u.user.name);
  if (name_length == sizeof target.u.user.name) return std::nullopt;  // no NUL
  return entry_view{head.ip,
                    target_offset,
                    next_offset,
                    head.counters.bcnt,
                    {name, name_length},
                    target.u.user.revision,
                    {at + sizeof target, target_size - sizeof target}};
}

// The name an ERROR entry gives: the chain it heads; nullopt when it has no NUL within its room.
std::optional<std::string_view> error_entry_name(const entry_view& e) {
  const auto* text = reinterpret_cast<const char*>(e.target_data.data());
  const std::size_t room = std::min<std::size_t>(e.target_data.size(), XT_FUNCTION_MAXNAMELEN);
  const std::string_view name(text, strnlen(text, room));
  if (name.size() == room) return std::nullopt;
  return name;
}

// The offsets of built-in chain `hook`'s first rule and of its policy entry. nullopt when the
// chain starts after its policy, the policy is no entry, or the chain overlaps another built-in
// chain: the kernel lays them out one after another, so a rule never belongs to two of them.
std::optional<std::pair<std::size_t, std::size_t>> builtin_chain(
    const ipt_getinfo& info, std::span<const unsigned char> entries, unsigned hook) {
  const std::size_t first = info.hook_entry[hook], policy = info.underflow[hook];
  if (first > policy || !entry_at(entries, policy)) return std::nullopt;
  for (unsigned other = 0; other < NF_INET_NUMHOOKS; ++other) {
    if (other == hook || (info.valid_hooks & (1u << other)) == 0) continue;
    if (info.hook_entry[other] <= policy && first <= info.underflow[other]) return std::nullopt;
  }
  return std::pair{first, policy};
}

// The offsets [first, end) of the rules of `chain`: a built-in chain's from its hook entry to its
// policy, a table's own chain's from below the ERROR entry that heads it to the next head (its
// RETURN tail included). nullopt when the table has no such chain or its entries are malformed.
std::optional<std::pair<std::size_t, std::size_t>> chain_rules(
    const ipt_getinfo& info, std::span<const unsigned char> entries, std::string_view chain) {
  constexpr std::pair<std::string_view, unsigned> kBuiltIn[] = {
      {"PREROUTING", NF_INET_PRE_ROUTING},
      {"INPUT", NF_INET_LOCAL_IN},
      {"FORWARD", NF_INET_FORWARD},
      {"OUTPUT", NF_INET_LOCAL_OUT},
      {"POSTROUTING", NF_INET_POST_ROUTING}};
  for (const auto& [name, hook] : kBuiltIn) {
    if (chain != name) continue;
    if ((info.valid_hooks & (1u << hook)) == 0) return std::nullopt;
    return builtin_chain(info, entries, hook);
  }
  std::optional<std::size_t> first;
  for (std::size_t offset = 0; offset < entries.size();) {
    auto e = entry_at(entries, offset);
    if (!e) return std::nullopt;
    if (e->target_name == XT_ERROR_TARGET) {
      if (first) return std::pair{*first, offset};
      auto name = error_entry_name(*e);
      if (!name) return std::nullopt;
      if (*name == chain) first = offset + e->next_offset;
    }
    offset += e->next_offset;
  }
  return std::nullopt;  // not there, or not ended by the table's closing ERROR entry
}

bool all_zero(const void* bytes, std::size_t size) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return std::all_of(b, b + size, [](unsigned char c) { return c == 0; });
}

// True when `e` is `rule` with nothing more.
bool is_copy_of(const entry_view& e, const client_rule& rule) {
  const ipt_ip& ip = e.ip;
  const in_addr& address = rule.by_source ? ip.src : ip.dst;
  const in_addr& mask = rule.by_source ? ip.smsk : ip.dmsk;
  const in_addr& other = rule.by_source ? ip.dst : ip.src;
  const in_addr& other_mask = rule.by_source ? ip.dmsk : ip.smsk;
  if (address.s_addr != htonl(rule.address) || mask.s_addr != 0xffffffffu || other.s_addr != 0 ||
      other_mask.s_addr != 0 || ip.proto != 0 || ip.flags != 0 || ip.invflags != 0 ||
      e.target_offset != sizeof(ipt_entry) || !all_zero(ip.iniface, sizeof ip.iniface) ||
      !all_zero(ip.outiface, sizeof ip.outiface) ||
      !all_zero(ip.iniface_mask, sizeof ip.iniface_mask) ||
      !all_zero(ip.outiface_mask, sizeof ip.outiface_mask))
    return false;
  if (!rule.mark) {
    int verdict = 0;
    if (e.target_name != XT_STANDARD_TARGET || e.target_data.size() < sizeof verdict) return false;
    std::memcpy(&verdict, e.target_data.data(), sizeof verdict);
    return verdict == -NF_ACCEPT - 1;
  }
  // "--set-mark" is revision 2 of MARK (xt_mark_tginfo2): the mark, then the mask it clears.
  std::uint32_t mark_and_mask[2];
  if (e.target_name != "MARK" || e.target_revision != 2 ||
      e.target_data.size() < sizeof mark_and_mask)
    return false;
  std::memcpy(mark_and_mask, e.target_data.data(), sizeof mark_and_mask);
  return mark_and_mask[0] == *rule.mark && mark_and_mask[1] == 0xffffffffu;
}

std::string errno_text(const char* what, int error) {
  return strfmt("%s: %s", what, std::strerror(error));
}

}  // namespace

std::optional<kernel_table> read_kernel_table(const char* name, std::string& error) {
  const unique_fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!fd) {
    error = errno_text("raw socket", errno);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < kTableReadTries; ++attempt) {
    ipt_getinfo info{};
    std::strncpy(info.name, name, sizeof info.name - 1);
    socklen_t length = sizeof info;
    if (getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &length) != 0) {
      error = errno_text(strfmt("table %s", name).c_str(), errno);
      return std::nullopt;
    }
    if (length != sizeof info || info.size > kKernelTableMaxBytes) {
      error = strfmt("table %s: size %u not taken", name, info.size);
      return std::nullopt;
    }
    const std::size_t total = sizeof(ipt_get_entries) + info.size;
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(total);
    unsigned char* const request_size = buffer.get() + offsetof(ipt_get_entries, size);
    std::memcpy(buffer.get() + offsetof(ipt_get_entries, name), info.name, sizeof info.name);
    std::memcpy(request_size, &info.size, sizeof info.size);
    length = static_cast<socklen_t>(total);
    if (getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_ENTRIES, buffer.get(), &length) != 0) {
      if (errno == EAGAIN) continue;  // replaced meanwhile: its size is read again
      error = errno_text(strfmt("entries of table %s", name).c_str(), errno);
      return std::nullopt;
    }
    unsigned given = 0;
    std::memcpy(&given, request_size, sizeof given);
    if (length != total || given != info.size) {
      error = strfmt("table %s: %u bytes of entries given for %u", name, given, info.size);
      return std::nullopt;
    }
    return kernel_table(info, std::move(buffer));
  }
  error = strfmt("table %s changed during %d reads", name, kTableReadTries);
  return std::nullopt;
}

std::optional<counter_listing> kernel_counting_rules(const ipt_getinfo& info,
                                                     std::span<const unsigned char> entries) {
  counter_listing out;
  auto take = [&out](const entry_view& e, bool by_source) {
    if (e.target_name != "MARK") return;
    const ipt_ip& ip = e.ip;
    const in_addr address = by_source ? ip.src : ip.dst;
    const in_addr mask = by_source ? ip.smsk : ip.dmsk;
    const unsigned negation = by_source ? IPT_INV_SRCIP : IPT_INV_DSTIP;
    if (mask.s_addr != 0xffffffffu || (ip.invflags & negation) != 0) return;
    (by_source ? out.upload : out.download).push_back({ntohl(address.s_addr), e.bytes});
  };
  for (const auto& [hook, by_source] :
       {std::pair{NF_INET_PRE_ROUTING, true}, std::pair{NF_INET_POST_ROUTING, false}}) {
    if ((info.valid_hooks & (1u << hook)) == 0) continue;  // no such chain: nothing counts
    auto chain = builtin_chain(info, entries, hook);
    if (!chain) return std::nullopt;
    auto [offset, policy] = *chain;
    while (offset < policy) {
      auto e = entry_at(entries, offset);
      if (!e) return std::nullopt;
      offset += e->next_offset;
      take(*e, by_source);
    }
    if (offset != policy) return std::nullopt;  // a rule ran over the policy entry
  }
  // The block chains: the table's own chains, each headed by an ERROR entry with its name.
  enum class block_side { none, source, destination } side = block_side::none;
  for (std::size_t offset = 0; offset < entries.size();) {
    auto e = entry_at(entries, offset);
    if (!e) return std::nullopt;
    offset += e->next_offset;
    if (e->target_name == XT_ERROR_TARGET) {
      auto name = error_entry_name(*e);
      if (!name) return std::nullopt;
      side = name->starts_with(kUploadBlockPrefix)     ? block_side::source
             : name->starts_with(kDownloadBlockPrefix) ? block_side::destination
                                                       : block_side::none;
    } else if (side != block_side::none) {
      take(*e, side == block_side::source);
    }
  }
  return out;
}

std::optional<std::vector<kernel_chain>> kernel_user_chain_rules(
    std::span<const unsigned char> entries) {
  std::vector<kernel_chain> out;
  for (std::size_t offset = 0; offset < entries.size();) {
    auto e = entry_at(entries, offset);
    if (!e) return std::nullopt;
    offset += e->next_offset;
    if (e->target_name != XT_ERROR_TARGET) {
      if (!out.empty()) ++out.back().rules;
      continue;
    }
    if (!out.empty()) --out.back().rules;  // its RETURN tail
    auto chain = error_entry_name(*e);
    if (!chain) return std::nullopt;
    if (*chain == XT_ERROR_TARGET) return out;  // the table's end is named ERROR
    out.push_back({std::string(*chain), 0});
  }
  return out;
}

std::optional<std::vector<std::string>> kernel_user_chains(std::span<const unsigned char> entries) {
  auto chains = kernel_user_chain_rules(entries);
  if (!chains) return std::nullopt;
  std::vector<std::string> out;
  for (auto& c : *chains) out.push_back(std::move(c.name));
  return out;
}

std::optional<int> kernel_rule_copies(const ipt_getinfo& info,
                                      std::span<const unsigned char> entries,
                                      const client_rule& rule) {
  auto range = chain_rules(info, entries, rule.chain);
  if (!range) return std::nullopt;
  int copies = 0;
  std::size_t offset = range->first;
  while (offset < range->second) {
    auto e = entry_at(entries, offset);
    if (!e) return std::nullopt;
    offset += e->next_offset;
    copies += is_copy_of(*e, rule);
  }
  if (offset != range->second) return std::nullopt;  // a rule ran over the chain's end
  return copies;
}
