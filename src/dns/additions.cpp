/*
 * Opens the firewall for walled-garden names as their addresses arrive in DNS answers, and passes
 * DHCP leases on through a FIFO. start() prepares two chains and fills entries_; after that
 * question() picks the entry a name matches, and the answer() calls that follow add rules for one
 * address each under that entry. Entry indexes are part of the keys in the shared table of opened
 * addresses, so entries_ must keep its order once answers arrive. An address is entered there only
 * after its rules went in, so a failed attempt is repeated at the next answer.
 */
#include "dns/additions.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/runner.h"

namespace {

constexpr const char* kCtstates = "NEW,ESTABLISHED,RELATED,INVALID";

dns_log_sink g_dns_log = nullptr;

// A list line that is an address: exactly four parts of decimal digits, each below 256.
std::optional<std::uint32_t> dotted_address(std::string_view line) {
  std::uint32_t out = 0;
  int parts = 0;
  for (;;) {
    const std::size_t dot = line.find('.');
    const std::string_view part = line.substr(0, dot);
    // Ten digits at most keep v far from overflow: even 9999999999 fits in 64 bits and then fails
    // the test against 255.
    if (part.empty() || part.size() > 10 || ++parts > 4) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | static_cast<std::uint32_t>(v);
    if (dot == std::string_view::npos) break;
    line.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return out;
}

// Lines of a command's output (pieces of at most 254 characters); 0 when it cannot be started.
std::size_t output_lines(const std::string& command) {
  const auto out = current_runner().read_output(command);
  if (!out || out->empty()) return 0;
  std::size_t lines = 0, length = 0;
  for (char c : *out) {
    // A newline ends a piece and so does the 254th character, so a line of 600 characters counts
    // as 254 + 254 + 92, three pieces.
    if (c == '\n' || ++length == 254) {
      ++lines;
      length = 0;
    }
  }
  return lines + (length > 0 ? 1 : 0);
}

int run_rule(const std::string& rule) {
  const int status = iptables_command(rule);
  if (status != 0)
    dns_log(LOG_ERR, "iptables command failed(%d): iptables %s", status, rule.c_str());
  return status;
}

// The rules of one address in one iptables-restore, without a shell: each table goes in whole or
// not at all. Logs each rule that did not go in; true when all did.
bool run_rules(const std::vector<iptables_words>& rules) {
  rule_batch batch;
  for (const auto& rule : rules) batch.iptables_words(rule);
  const bool all_in = batch.commit();
  for (const auto& refused : batch.refused())
    dns_log(LOG_ERR, "iptables command failed(%d): iptables %s", refused.status,
            refused.text.c_str());
  return all_in;
}

// A name a client may have asked: printable ASCII without blanks, at most kDnsNameMaxChars.
bool is_plain_name(std::string_view name) {
  if (name.size() > kDnsNameMaxChars) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// ---- the table of opened addresses, shared with the server's forked children ----

struct dns_additions::opened {
  std::atomic<std::uint32_t> count;
  std::atomic<std::uint64_t> rows[kOpenedAddressesMax];  // entry << 32 | address
};

// The mapping has to exist before the server forks: MAP_SHARED lets an address opened by a child
// count as opened in the parent and in later children. Without it opened_ stays null and names are
// still opened.
dns_additions::dns_additions(paths p) : paths_(std::move(p)) {
  void* m =
      mmap(nullptr, sizeof(opened), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    dns_log(LOG_ERR, "no memory for the opened addresses (%s): each answer opens anew",
            std::strerror(errno));
  else
    opened_ = static_cast<opened*>(m);  // fresh pages are zero: no address opened
}

dns_additions::~dns_additions() {
  if (opened_) munmap(opened_, sizeof(opened));
}

bool dns_additions::is_opened(int entry, std::uint32_t address) const {
  if (!opened_) return false;
  const std::uint64_t row = (static_cast<std::uint64_t>(entry) << 32) | address;
  // fetch_add in mark_opened can push the count past the array for a moment, so the scan is
  // capped.
  const std::uint32_t n = std::min<std::uint32_t>(opened_->count.load(), kOpenedAddressesMax);
  for (std::uint32_t i = 0; i < n; ++i)
    if (opened_->rows[i].load(std::memory_order_relaxed) == row) return true;
  return false;
}

void dns_additions::mark_opened(int entry, std::uint32_t address) {
  if (!opened_) return;
  // Processes can add rows at the same time; fetch_add hands each its own slot.
  const std::uint32_t slot = opened_->count.fetch_add(1);
  if (slot >= kOpenedAddressesMax) {
    // Put back to the limit so that repeated attempts cannot run the 32-bit count round to zero
    // and reuse slots.
    opened_->count.store(kOpenedAddressesMax);
    if (!table_full_logged_)
      dns_log(LOG_ERR, "%zu opened addresses: later ones are opened again at each answer",
              kOpenedAddressesMax);
    table_full_logged_ = true;
    return;
  }
  opened_->rows[slot].store((static_cast<std::uint64_t>(entry) << 32) | address);
}

// ---- rules ----

std::vector<iptables_words> address_line_rules(std::string_view address) {
  const std::string a(address);
  return {{"-t", "nat", "-I", "PRE_WHITELIST", "1", "-m", "conntrack", "--ctstate", kCtstates, "-d",
           a, "-j", "ACCEPT"},
          {"-I", "FORW_WHITELIST", "-s", a, "-j", "ACCEPT"},
          {"-I", "FORW_WHITELIST", "-d", a, "-j", "ACCEPT"}};
}

std::vector<iptables_words> answered_address_rules(std::string_view address, std::string_view name,
                                                   std::string_view pattern) {
  const std::string a(address), n(name), p(pattern);
  // The comments record which name and pattern caused a rule: ocsp.digicert.com under
  // *.digicert.com gives the text "ocsp.digicert.com, wildcard = *.digicert.com", passed through
  // iptables_comment_text.
  return {{"-t", "nat", "-I", "PRE_WHITELIST", "1", "-m", "conntrack", "--ctstate", kCtstates, "-d",
           a, "-j", "ACCEPT", "-m", "comment", "--comment",
           iptables_comment_text(n + ", wildcard = " + p)},
          {"-I", "FORW_WHITELIST", "-s", a, "-j", "ACCEPT", "-m", "comment", "--comment",
           iptables_comment_text("domain: " + n + " ; wildcard: " + p)},
          {"-I", "FORW_WHITELIST", "-d", a, "-j", "ACCEPT"}};
}

// ---- the hooks ----

void dns_additions::start() {
  // A chain in use shows up at least twice in iptables-save, once where it is declared and once in
  // the jump to it, so fewer than two lines means that the chain or its jump is absent. The chains
  // come before load_list, whose address lines insert into them.
  if (output_lines("iptables-save | grep PRE_WHITELIST") < 2) {
    run_rule("-t nat -N PRE_WHITELIST");
    run_rule("-t nat -I PREROUTING -j PRE_WHITELIST");
  }
  if (output_lines("iptables-save | grep FORW_WHITELIST") < 2) {
    run_rule("-N FORW_WHITELIST");
    run_rule("-I FORWARD -j FORW_WHITELIST");
  }
  load_list();
  // Appended last, so a list line that also matches a certificate host has the lower index and is
  // the one first_match returns.
  for (const char* pattern : kCertificatePatterns) entries_.emplace_back(pattern);
}

void dns_additions::load_list() {
  std::ifstream in(paths_.whitelist);
  if (!in) return;  // the certificate patterns alone
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kWhitelistLineMaxChars) {
      dns_log(LOG_ERR, "walled-garden line of %zu characters skipped", line.size());
      continue;
    }
    strip_whitespace(line);
    if (line.empty() || line[0] == '#') continue;
    if (std::find(entries_.begin(), entries_.end(), line) != entries_.end()) continue;
    dns_log(LOG_INFO, "1 Write wildcards = %s", line.c_str());
    // A plain address needs no DNS answer: its rules go in now and it gets no entry. Other text,
    // even 10.0.0 with its three parts, is kept as a name or pattern.
    if (const auto a = dotted_address(line)) {
      run_rules(address_line_rules(ipv4_to_text(*a)));
    } else {
      entries_.push_back(line);
    }
    dns_log(LOG_INFO, "2 Write wildcards = %s", line.c_str());
  }
}

void dns_additions::create_lease_fifo() const {
  const char* path = paths_.lease_fifo.c_str();
  if (mkfifo(path, 0600) == 0)
    chmod(path, 0600);  // whatever the umask
  else if (errno != EEXIST)
    dns_log(LOG_ERR, "cannot create %s: %s", path, std::strerror(errno));
}

int dns_additions::first_match(std::string_view name) const {
  const std::string n(name);
  // The asterisk also spans dots, so *.digicert.com takes a.b.digicert.com, but not digicert.com
  // itself: a bare domain needs an entry of its own.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (fnmatch(entries_[i].c_str(), n.c_str(), FNM_PERIOD) == 0) return static_cast<int>(i);
  return -1;
}

void dns_additions::question(std::string_view name) {
  // Cleared before matching, so that answers after a name that opens nothing cannot fall under the
  // previous question's entry.
  question_.clear();
  question_entry_ = -1;
  answer_addresses_ = 0;
  const int entry = first_match(name);
  if (entry < 0) return;
  // The name ends up in the comments of firewall rules, so it must be plain even when a pattern
  // matched it. Checking after the match keeps names outside the list out of the log.
  if (!is_plain_name(name)) {
    std::string shown(name.substr(0, 80));
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return c < 0x20 || c == 0x7f; }, '?');
    dns_log(LOG_ERR, "question '%s' (%zu characters) opens nothing: not a plain host name",
            shown.c_str(), name.size());
    return;
  }
  question_ = name;
  question_entry_ = entry;
}

void dns_additions::answer(std::uint32_t address_host_order) {
  if (question_entry_ < 0) return;
  // Counts addresses already opened as well. The 33rd logs the message once and later ones return
  // silently.
  if (++answer_addresses_ > kAnswerAddressesMax) {
    if (answer_addresses_ == kAnswerAddressesMax + 1)
      dns_log(LOG_ERR, "answer for %s carries more than %d addresses: the rest stay closed",
              question_.c_str(), kAnswerAddressesMax);
    return;
  }
  // The key is the entry, not the name: two names under one pattern that share an address need one
  // set of rules.
  if (is_opened(question_entry_, address_host_order)) return;
  if (run_rules(answered_address_rules(ipv4_to_text(address_host_order), question_,
                                       entries_[question_entry_])))
    mark_opened(question_entry_, address_host_order);  // else the next answer retries
}

void dns_additions::lease(std::span<const unsigned char> hardware_address,
                          std::uint32_t address_host_order, std::uint64_t milliseconds) const {
  const auto record = format_lease_record(hardware_address, address_host_order, milliseconds);
  if (!record) {
    dns_log(LOG_ERR, "lease record skipped: hardware address of %zu bytes",
            hardware_address.size());
    return;
  }
  // With O_NONBLOCK the open fails at once when the FIFO has no reader, where a blocking open
  // would hold up the whole server. The flag also applies to the write: a full FIFO loses the
  // record instead of waiting.
  const int fd = open(paths_.lease_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    dns_log(LOG_ERR, "CAN'T OPEN DNSMASQ FIFO");
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    dns_log(LOG_ERR, "%s is not a FIFO: lease record skipped", paths_.lease_fifo.c_str());
  } else if (write(fd, record->c_str(), record->size() + 1) !=
             static_cast<ssize_t>(record->size() + 1)) {
    dns_log(LOG_ERR, "lease record %s lost: %s", record->c_str(), std::strerror(errno));
  }
  close(fd);
}

// ---- records and logging ----

std::optional<std::string> format_lease_record(std::span<const unsigned char> hardware_address,
                                               std::uint32_t address_host_order,
                                               std::uint64_t milliseconds) {
  if (hardware_address.size() != kMacBytes) return std::nullopt;
  const auto& m = hardware_address;
  return strfmt("|%02X-%02X-%02X-%02X-%02X-%02X|%s|%llu|", m[0], m[1], m[2], m[3], m[4], m[5],
                ipv4_to_text(address_host_order).c_str(),
                static_cast<unsigned long long>(milliseconds));
}

std::uint64_t epoch_milliseconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000 +
         static_cast<std::uint64_t>(tv.tv_usec) / 1000;
}

void set_dns_log_sink(dns_log_sink sink) { g_dns_log = sink; }

void dns_log(int priority, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (g_dns_log)
    g_dns_log(priority, text);
  else
    syslog(priority, "%s", text);
}
