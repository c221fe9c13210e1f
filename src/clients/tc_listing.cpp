#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>

#include "clients/rules_internal.h"
#include "core/strutil.h"
#include "core/unique_fd.h"

namespace clients_detail {

namespace {

template <typename T>
bool read_number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool read_hex(std::string_view text, std::uint32_t& out) {
  return text.size() <= 8 && read_number(text, out, 16);
}

// "800::801": a filter's own handle (table, bucket, a non-zero node), as tc takes it back.
// "800:" names a hash table, not a filter.
bool is_filter_handle(std::string_view h) {
  std::size_t first = h.find(':');
  if (first == std::string_view::npos || first == 0) return false;
  std::size_t second = h.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::uint32_t table = 0, bucket = 0, node = 0;
  std::string_view bucket_text = h.substr(first + 1, second - first - 1);
  return read_hex(h.substr(0, first), table) &&
         (bucket_text.empty() || read_hex(bucket_text, bucket)) &&
         read_hex(h.substr(second + 1), node) && node != 0;
}

// "  match 0ac8000a/ffffffff at 16"
std::optional<tc_match> read_match(const std::vector<std::string_view>& w) {
  if (w.size() != 4 || w[0] != "match" || w[2] != "at") return std::nullopt;
  std::size_t slash = w[1].find('/');
  tc_match m;
  if (slash == std::string_view::npos || !read_hex(w[1].substr(0, slash), m.key) ||
      !read_hex(w[1].substr(slash + 1), m.mask) || !read_number(w[3], m.offset, 10))
    return std::nullopt;
  return m;
}

// A dump's replies are read into this; the kernel fills at most 32 KiB per datagram.
constexpr std::size_t kDumpBufferBytes = 64 * 1024;
// Largest dump taken: the filters of the largest LAN on one device are about 3 MB.
constexpr std::size_t kDumpMaxBytes = std::size_t{64} << 20;
constexpr int kDumpWaitS = 2;  // the kernel answers at once; this only bounds a lost reply
// Dumps of one device before giving up: the kernel marks a dump interrupted by a change.
constexpr int kDumpTries = 3;

// "1:0", "ffff:0": a class or qdisc handle as tc reads it.
std::optional<std::uint32_t> read_tc_handle(std::string_view text) {
  std::size_t colon = text.find(':');
  std::uint32_t major = 0, minor = 0;
  if (colon == std::string_view::npos || !read_hex(text.substr(0, colon), major) ||
      !read_hex(text.substr(colon + 1), minor) || major > 0xffff || minor > 0xffff)
    return std::nullopt;
  return (major << 16) | minor;
}

// The attributes of `length` bytes at `data`, by type (the last of a type wins); the payloads
// point into `data`. nullopt when one reaches beyond `length`.
std::optional<std::vector<std::span<const unsigned char>>> attributes(const unsigned char* data,
                                                                      std::size_t length,
                                                                      unsigned max_type) {
  std::vector<std::span<const unsigned char>> out(max_type + 1);
  while (length >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, data, sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > length) return std::nullopt;
    const unsigned type = a.rta_type & NLA_TYPE_MASK;
    if (type <= max_type) out[type] = {data + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)};
    const std::size_t step = std::min<std::size_t>(RTA_ALIGN(a.rta_len), length);
    data += step;
    length -= step;
  }
  return out;
}

// "800::801", as tc prints a u32 filter's handle; empty for a handle that is no filter's own
// (a hash table's "800:").
std::string u32_filter_handle(std::uint32_t handle) {
  const std::uint32_t table = TC_U32_HTID(handle) >> 20, bucket = TC_U32_HASH(handle),
                      node = TC_U32_NODE(handle);
  if (table == 0 || node == 0) return "";
  return bucket ? strfmt("%x:%x:%x", table, bucket, node) : strfmt("%x::%x", table, node);
}

// One filter of a dump's RTM_NEWTFILTER message; nullopt for what a listing would not give as a
// filter (another kind, a hash table, a malformed message).
std::optional<tc_filter> dumped_filter(const nlmsghdr& h, const unsigned char* payload) {
  tcmsg t;
  const std::size_t head = NLMSG_ALIGN(sizeof t);
  if (h.nlmsg_len < NLMSG_LENGTH(head)) return std::nullopt;
  std::memcpy(&t, payload, sizeof t);
  auto top = attributes(payload + head, h.nlmsg_len - NLMSG_LENGTH(head), TCA_MAX);
  if (!top) return std::nullopt;
  const auto& kind = (*top)[TCA_KIND];
  const auto& options = (*top)[TCA_OPTIONS];
  if (std::string_view(reinterpret_cast<const char*>(kind.data()), kind.size()) !=
      std::string_view("u32", 4))
    return std::nullopt;
  tc_filter f;
  f.prio = static_cast<int>(TC_H_MAJ(t.tcm_info) >> 16);
  f.handle = u32_filter_handle(t.tcm_handle);
  if (f.prio <= 0 || f.handle.empty()) return std::nullopt;
  auto own = attributes(options.data(), options.size(), TCA_U32_MAX);
  if (!own) return std::nullopt;
  const auto& selector = (*own)[TCA_U32_SEL];
  tc_u32_sel sel;
  if (selector.size() < sizeof sel) return f;  // no keys
  std::memcpy(&sel, selector.data(), sizeof sel);
  if (selector.size() - sizeof sel < std::size_t{sel.nkeys} * sizeof(tc_u32_key))
    return std::nullopt;
  for (unsigned i = 0; i < sel.nkeys; ++i) {
    tc_u32_key key;
    std::memcpy(&key, selector.data() + sizeof sel + i * sizeof key, sizeof key);
    // A key at an offset from the next header is of another form, as in the listing.
    if (key.offmask != 0)
      f.matches.push_back({0, 0, -1});
    else
      f.matches.push_back({ntohl(key.val), ntohl(key.mask), key.off});
  }
  return f;
}

enum class dump_end { done, interrupted, failed };

// Reads the replies of the dump `seq` into `out` up to its end.
dump_end read_dump(int fd, std::uint32_t seq, std::vector<tc_filter>& out) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kDumpBufferBytes);
  std::size_t total = 0;
  bool interrupted = false;
  for (;;) {
    const ssize_t n = recv(fd, buffer.get(), kDumpBufferBytes, MSG_TRUNC);
    if (n < 0 || static_cast<std::size_t>(n) > kDumpBufferBytes) return dump_end::failed;
    total += static_cast<std::size_t>(n);
    if (total > kDumpMaxBytes) return dump_end::failed;
    std::size_t left = static_cast<std::size_t>(n);
    for (const unsigned char* at = buffer.get(); left >= sizeof(nlmsghdr);) {
      nlmsghdr h;
      std::memcpy(&h, at, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) return dump_end::failed;
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), left);
      if (h.nlmsg_seq == seq) {
        interrupted |= (h.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
        if (h.nlmsg_type == NLMSG_DONE) return interrupted ? dump_end::interrupted : dump_end::done;
        if (h.nlmsg_type == NLMSG_ERROR) return dump_end::failed;
        if (h.nlmsg_type == RTM_NEWTFILTER)
          if (auto f = dumped_filter(h, at + NLMSG_LENGTH(0))) out.push_back(std::move(*f));
      }
      at += step;
      left -= step;
    }
  }
}

std::atomic<rule_reads> g_rule_reads{rule_reads::kernel_first};

}  // namespace

void set_rule_reads(rule_reads reads) { g_rule_reads = reads; }
rule_reads current_rule_reads() { return g_rule_reads; }

std::optional<std::vector<tc_filter>> dump_tc_filters(const std::string& dev,
                                                      std::string_view parent) {
  const unsigned index = if_nametoindex(dev.c_str());
  const auto parent_handle = read_tc_handle(parent);
  const unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  const timeval wait{kDumpWaitS, 0};
  if (index == 0 || !parent_handle || !fd ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::nullopt;
  struct {
    nlmsghdr header;
    tcmsg filter;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETTFILTER;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.filter.tcm_family = AF_UNSPEC;
  request.filter.tcm_ifindex = static_cast<int>(index);
  request.filter.tcm_parent = *parent_handle;
  for (std::uint32_t seq = 1; seq <= kDumpTries; ++seq) {
    request.header.nlmsg_seq = seq;
    if (send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
      return std::nullopt;
    std::vector<tc_filter> out;
    switch (read_dump(fd.get(), seq, out)) {
      case dump_end::done:
        return out;
      case dump_end::interrupted:
        continue;
      case dump_end::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<tc_filter> parse_tc_filters(std::string_view listing) {
  std::vector<tc_filter> out;
  bool in_filter = false;  // the match lines below belong to out.back()
  for (std::string_view line : split_tokens(listing, "\n")) {
    auto w = split_tokens(line, " \t\r");
    if (w.empty()) continue;
    if (w[0] == "filter") {
      in_filter = false;
      tc_filter f;
      for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == "pref") {
          if (!read_number(w[i + 1], f.prio, 10)) f.prio = -1;
        } else if (w[i] == "fh" && is_filter_handle(w[i + 1])) {
          f.handle = std::string(w[i + 1]);
        }
      }
      if (f.prio > 0 && !f.handle.empty()) {
        out.push_back(std::move(f));
        in_filter = true;
      }
    } else if (in_filter && w[0] == "match") {
      if (auto m = read_match(w))
        out.back().matches.push_back(*m);
      else
        out.back().matches.push_back({0, 0, -1});  // a key of another form: never one address
    }
  }
  return out;
}

std::optional<std::vector<tc_filter>> list_tc_filters(const std::string& dev,
                                                      std::string_view parent) {
  auto text = current_runner().read_output(strfmt("tc filter show dev %s parent %.*s", dev.c_str(),
                                                  static_cast<int>(parent.size()), parent.data()));
  if (!text) return std::nullopt;
  return parse_tc_filters(*text);
}

std::optional<std::vector<tc_filter>> read_tc_filters(const std::string& dev,
                                                      std::string_view parent) {
  if (current_rule_reads() == rule_reads::kernel_first)
    if (auto filters = dump_tc_filters(dev, parent)) return filters;
  return list_tc_filters(dev, parent);
}

}  // namespace clients_detail
