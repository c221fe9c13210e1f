#include "clients/session_backup.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "clients/admission.h"
#include "clients/client_table.h"
#include "clients/counter_listing.h"
#include "clients/firewall.h"
#include "clients/rules_internal.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"

using namespace clients_detail;

namespace {

constexpr std::size_t kBackupFields = 8;

bool writable_text(std::string_view text, std::size_t max_chars) {
  if (text.empty() || text.size() > max_chars) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '|' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

template <typename T>
bool read_number(std::string_view text, T& out) {
  if (text.empty() || text.front() == '+') return false;
  if constexpr (std::is_unsigned_v<T>)
    if (text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Bytes of every counting rule by client address; the largest when a rule is there twice.
using counts_by_address = std::unordered_map<std::uint32_t, std::uint64_t>;
void add_counts(counts_by_address& counts, const std::vector<counter_reading>& readings) {
  for (const auto& r : readings) {
    auto& c = counts[r.address];
    if (r.bytes > c) c = r.bytes;
  }
}

// True when `listing` holds the session's counting and accept rules as admission adds them, and
// none where an earlier release put them.
bool rules_complete(const iptables_listing& listing, const session_rules& s) {
  if (!is_valid_tag_text(s.mark_tag) || !is_valid_tag_text(s.class_tag)) return false;
  const auto rules = client_rules_of(s);
  return std::all_of(rules.begin(), rules.end(), [&](const deletable_rule& r) {
    return (listing.count(r.rule) > 0) == (r.tree != nullptr);
  });
}

constexpr std::size_t kSessionWordMaxChars = 96;

std::string session_word(const backup_session& s) {
  std::string id = s.acct_session_id;
  for (char& c : id)
    if (c == ' ') c = '_';
  return strfmt("@%s:%d:%lld:%llu:%llu", id.c_str(), s.session_time,
                static_cast<long long>(s.written_at),
                static_cast<unsigned long long>(s.download_total),
                static_cast<unsigned long long>(s.upload_total));
}

// Session ids are digits and blanks; the word holds them with '_' for each blank.
bool is_session_id_text(std::string_view id) {
  if (id.empty() || id.size() > kBackupNameMaxChars) return false;
  for (char c : id)
    if (!(c >= '0' && c <= '9') && c != ' ') return false;
  return true;
}

std::optional<backup_session> parse_session_word(std::string_view word) {
  if (word.size() < 2 || word.size() > kSessionWordMaxChars || word.front() != '@')
    return std::nullopt;
  word.remove_prefix(1);
  std::string_view parts[5];
  for (std::size_t i = 0; i < 5; ++i) {
    std::size_t colon = word.find(':');
    if ((colon == std::string_view::npos) != (i == 4)) return std::nullopt;
    parts[i] = word.substr(0, colon);
    if (colon != std::string_view::npos) word.remove_prefix(colon + 1);
  }
  backup_session s;
  s.acct_session_id = parts[0];
  for (char& c : s.acct_session_id)
    if (c == '_') c = ' ';
  if (!is_session_id_text(s.acct_session_id) || !read_number(parts[1], s.session_time) ||
      !read_number(parts[2], s.written_at) || !read_number(parts[3], s.download_total) ||
      !read_number(parts[4], s.upload_total))
    return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> format_backup_line(const backup_entry& e) {
  if (!writable_text(e.user, kBackupNameMaxChars) ||
      !writable_text(e.extra_text, kBackupNameMaxChars))
    return std::nullopt;
  for (const std::string* f : {&e.address, &e.mac, &e.download_text, &e.upload_text})
    if (!writable_text(*f, kBackupFieldMaxChars)) return std::nullopt;
  if (e.session && !is_session_id_text(e.session->acct_session_id)) return std::nullopt;
  std::string line =
      strfmt("%s|%s|%s|%s|%s|%d|%llu|%s", e.user.c_str(), e.address.c_str(), e.mac.c_str(),
             e.download_text.c_str(), e.upload_text.c_str(), e.time_left,
             static_cast<unsigned long long>(e.bytes_left), e.extra_text.c_str());
  if (e.session) line += " " + session_word(*e.session);
  return line + "\n";
}

std::optional<backup_entry> parse_backup_line(std::string_view line) {
  std::optional<backup_session> session;
  std::size_t last_blank = line.find_last_of(" \t");
  if (last_blank != std::string_view::npos &&
      line.find('|', last_blank) == std::string_view::npos) {
    session = parse_session_word(line.substr(last_blank + 1));
    if (session) line = line.substr(0, last_blank);
  }
  if (line.size() > kBackupLineMaxChars) return std::nullopt;
  std::string_view f[kBackupFields];
  for (std::size_t i = 0; i + 1 < kBackupFields; ++i) {
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    f[i] = line.substr(0, bar);
    line.remove_prefix(bar + 1);
  }
  // The extra text is one word: leading blanks skipped, cut at the next blank.
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !is_space(line[end])) ++end;
  f[7] = line.substr(0, end);

  backup_entry e;
  if (!writable_text(f[0], kBackupNameMaxChars) || !writable_text(f[7], kBackupNameMaxChars))
    return std::nullopt;
  for (int i : {1, 2, 3, 4})
    if (!writable_text(f[i], kBackupFieldMaxChars)) return std::nullopt;
  if (!read_number(f[5], e.time_left) || !read_number(f[6], e.bytes_left)) return std::nullopt;
  e.user = f[0];
  e.address = f[1];
  e.mac = f[2];
  e.download_text = f[3];
  e.upload_text = f[4];
  e.extra_text = f[7];
  e.session = std::move(session);
  return e;
}

int restore_users_backup(const std::string& path) {
  auto text = read_file(path);
  if (!text) return 0;

  std::vector<backup_entry> entries;
  std::string_view rest = *text;
  for (int number = 1; !rest.empty(); ++number) {
    std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) {  // a last line cut short: not a whole record
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "session backup: line %d has no line feed, skipped", number);
      break;
    }
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    if (auto e = parse_backup_line(line))
      entries.push_back(std::move(*e));
    else
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "session backup: line %d '%s' skipped",
              number, for_log(line).c_str());
  }
  if (entries.empty()) return 0;

  std::lock_guard firewall(firewall_mutex);
  // The rules of the previous run may still be there (the firewall was intact), or only the
  // counting rules (a rebuilt firewall leaves the mangle table alone), or nothing.
  auto rules = read_iptables_listing();
  auto counters = read_counter_text();
  if (!rules || !counters)
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
            "session backup: rule listings cannot be read, restored sessions keep the rules "
            "they have");
  counts_by_address down_counts, up_counts;
  if (counters) {
    const counter_listing readings = parse_counter_listing(*counters);
    add_counts(down_counts, readings.download);
    add_counts(up_counts, readings.upload);
  }

  int restored = 0;
  rule_batch batch;
  const std::int64_t now = std::time(nullptr);
  for (const auto& e : entries) {
    // The daemon was down since the line was written: that time was session time too.
    std::int64_t down_s = e.session ? std::clamp<std::int64_t>(now - e.session->written_at, 0,
                                                               std::numeric_limits<int32_t>::max())
                                    : 0;
    std::int32_t time_left = e.time_left;
    // A limited session keeps a limit (0 would mean none): the first pass then ends it.
    if (time_left != 0)
      time_left = static_cast<std::int32_t>(std::max<std::int64_t>(1, time_left - down_s));
    std::uint64_t download_total = e.session ? e.session->download_total : 0;
    std::uint64_t upload_total = e.session ? e.session->upload_total : 0;
    // Bytes left plus bytes used is the quota of the login; 0 (wrapped) is no data limit.
    std::uint64_t quota = e.session ? e.bytes_left + download_total + upload_total : e.bytes_left;

    std::lock_guard table(client_table_mutex);
    client_record* r =
        client_session_start(e.user, e.address, e.address, e.mac, e.download_text, e.upload_text,
                             download_total, upload_total, time_left, quota, e.extra_text, 0, 1);
    if (!r) {
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
              "session backup: no client record for %s, session of '%s' skipped",
              for_log(e.address).c_str(), for_log(e.user).c_str());
      continue;
    }
    ++restored;
    if (e.session) {
      r->acct_session_id = e.session->acct_session_id;
      r->session_time = static_cast<std::int32_t>(
          std::min<std::int64_t>(std::int64_t(e.session->session_time) + down_s, INT32_MAX));
    }
    if (!rules || !counters) continue;
    auto address = canonical_ipv4(r->address);
    if (!address) continue;
    session_rules s{*address, r->download_text, r->upload_text, r->class_tag, r->mark_tag};
    if (!rules_complete(*rules, s)) {
      // Whatever is left goes, so the session is counted from its totals under a whole rule set.
      deny_iptables_into(batch, *rules, {s});
      allow_into(batch, s.address, s.download_text, s.upload_text, s.class_tag, s.mark_tag, 0);
      continue;
    }
    if (e.session) {
      // The counting rules counted the session since its login: the totals come from them.
      r->download_base = r->upload_base = 0;
      continue;
    }
    // What the counting rules already counted was charged in the bytes left, and the first
    // pass puts it into the totals again.
    if (r->no_data_limit == 0) {
      const std::uint32_t key = parse_ipv4(s.address).value_or(0);
      auto d = down_counts.find(key);
      auto u = up_counts.find(key);
      r->quota = saturating_add(r->quota, saturating_add(d == down_counts.end() ? 0 : d->second,
                                                         u == up_counts.end() ? 0 : u->second));
    }
  }
  batch.commit();
  return restored;
}
