// The administration session: the one token, the guard against guessed passwords, the password
// file and the password change.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "web/admin.h"
#include "web/web.h"
#include "web/web_internal.h"

std::string g_admin_password_path = std::string(kWebDocumentRoot) + "/" + kPasswordFileName;
std::string g_console_password_path = kConsolePasswordPath;
admin_refreshes g_admin_refresh;

namespace {

std::mutex g_token_mutex;  // guards g_token
std::string g_token;

using guard_clock = std::chrono::steady_clock;

struct login_record {
  int failures = 0;
  guard_clock::time_point next_check{};
};
std::mutex g_guard_mutex;  // guards everything of the guard below
std::map<std::string, login_record> g_guard;
// Failed logins the whole gateway may still have checked now; refilled with time up to the
// budget of one second.
double g_failure_budget = kLoginFailuresPerSecond;
guard_clock::time_point g_budget_filled{};
// Addresses that failed in this period of marks and in the one before, one bit for each value
// of an address's low 16 bits (every address of the LAN has its own).
std::bitset<1 << 16> g_failed_now, g_failed_before;
guard_clock::time_point g_marks_started{};
// Logins refused for the spent budget since the last line that counted them.
unsigned long g_refused_unlogged = 0;
guard_clock::time_point g_refusals_logged{};
guard_clock::time_point (*g_guard_now)() = &guard_clock::now;

void refill_budget(guard_clock::time_point now) {
  if (g_budget_filled == guard_clock::time_point{} || now < g_budget_filled) {
    g_budget_filled = now;
    return;
  }
  const double seconds = std::chrono::duration<double>(now - g_budget_filled).count();
  g_failure_budget = std::min<double>(kLoginFailuresPerSecond,
                                      g_failure_budget + seconds * kLoginFailuresPerSecond);
  g_budget_filled = now;
}

// Makes room for one more client: forgets those whose wait has passed, then the oldest wait.
void guard_make_room(guard_clock::time_point now) {
  if (g_guard.size() < kLoginGuardMaxClients) return;
  std::erase_if(g_guard, [now](const auto& entry) { return entry.second.next_check <= now; });
  if (g_guard.size() < kLoginGuardMaxClients) return;
  g_guard.erase(std::min_element(g_guard.begin(), g_guard.end(), [](const auto& a, const auto& b) {
    return a.second.next_check < b.second.next_check;
  }));
}

std::size_t mark_of(const std::string& address) {
  const auto parsed = parse_ipv4(address);
  return (parsed ? *parsed : static_cast<std::uint32_t>(std::hash<std::string>{}(address))) & 0xffff;
}

void age_marks(guard_clock::time_point now) {
  if (g_marks_started == guard_clock::time_point{} || now < g_marks_started) {
    g_marks_started = now;
    return;
  }
  if (now - g_marks_started < kLoginFailureMarkPeriod) return;
  g_failed_before = now - g_marks_started < 2 * kLoginFailureMarkPeriod ? g_failed_now
                                                                       : decltype(g_failed_now){};
  g_failed_now.reset();
  g_marks_started = now;
}

// The count of refused logins, at most once a second; empty when no line is due.
std::string refusal_line_due(guard_clock::time_point now) {
  if (g_refused_unlogged == 0 || now - g_refusals_logged < std::chrono::seconds(1)) return {};
  const std::string line = strfmt(
      "Administration logins refused: %lu since the last count, too many failed logins on the "
      "gateway",
      g_refused_unlogged);
  g_refused_unlogged = 0;
  g_refusals_logged = now;
  return line;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ha1(std::string_view user, std::string_view password) {
  return md5_hex(std::string(user) + ":" + kAdminRealm + ":" + std::string(password));
}

// The password file's whole text: the one record of "admin".
std::string admin_file_text(std::string_view password) {
  return strfmt("%s:%s:%s\n", kAdminUser, kAdminRealm, ha1(kAdminUser, password).c_str());
}

struct password_record {
  std::string_view user;
  std::string_view digest;
};

// A line of the password file in the realm: user:realm:digest, none of them empty, the digest
// up to the first blank.
std::optional<password_record> password_record_of(std::string_view line) {
  if (line.size() > kPasswordLineMaxChars) return std::nullopt;
  const auto first = line.find(':');
  const auto second = first == std::string::npos ? first : line.find(':', first + 1);
  if (first == 0 || second == std::string::npos || second == first + 1) return std::nullopt;
  if (line.substr(first + 1, second - first - 1) != kAdminRealm) return std::nullopt;
  std::string_view digest = line.substr(second + 1);
  digest = digest.substr(0, digest.find_first_of(" \t\r"));
  if (digest.empty()) return std::nullopt;
  return password_record{line.substr(0, first), digest};
}

}  // namespace

bool admin_token_matches(std::string_view presented) {
  std::lock_guard lock(g_token_mutex);
  return !g_token.empty() && presented.size() == g_token.size() &&
         CRYPTO_memcmp(presented.data(), g_token.data(), g_token.size()) == 0;
}

std::string admin_token_renew(std::string_view seed) {
  const auto digits = random_digits(kAdminRandomDigits);
  std::string token = digits ? md5_hex(std::string(seed) + *digits) : std::string();
  std::lock_guard lock(g_token_mutex);
  g_token = token;
  return token;
}

void admin_token_init() { admin_token_renew(kAdminStartupSeed); }

bool login_guard_allows(const std::string& address) {
  std::string line;
  bool allowed = false;
  {
    std::lock_guard lock(g_guard_mutex);
    const auto now = g_guard_now();
    const auto found = g_guard.find(address);
    refill_budget(now);
    age_marks(now);
    if (found != g_guard.end() && now < found->second.next_check) {
      allowed = false;  // this client's own wait
    } else if (g_failure_budget >= 1.0) {
      allowed = true;
    } else {
      // The budget is spent, but an address that has not failed lately is still checked: the
      // owner's way in during a flood. Each address of the flood gets that once a period.
      const std::size_t mark = mark_of(address);
      allowed = !g_failed_now[mark] && !g_failed_before[mark];
      if (!allowed) ++g_refused_unlogged;
    }
    line = refusal_line_due(now);
  }
  if (!line.empty()) log_msg(kLogInfo, kTagInfo, 0, 0, "%s", line.c_str());
  return allowed;
}

void login_guard_failed(const std::string& address) {
  std::lock_guard lock(g_guard_mutex);
  const auto now = g_guard_now();
  refill_budget(now);
  age_marks(now);
  g_failure_budget = std::max(0.0, g_failure_budget - 1.0);
  g_failed_now.set(mark_of(address));
  if (!g_guard.contains(address)) guard_make_room(now);
  login_record& record = g_guard[address];
  ++record.failures;
  if (record.failures <= kLoginFreeFailures) return;
  const int doublings = std::min(record.failures - kLoginFreeFailures - 1, 15);
  record.next_check = now + std::min(kLoginMaxWait, kLoginFirstWait * (1 << doublings));
}

void login_guard_succeeded(const std::string& address) {
  std::lock_guard lock(g_guard_mutex);
  g_guard.erase(address);
}

void login_guard_reset(std::chrono::steady_clock::time_point (*now)()) {
  std::lock_guard lock(g_guard_mutex);
  g_guard.clear();
  g_failure_budget = kLoginFailuresPerSecond;
  g_budget_filled = {};
  g_refused_unlogged = 0;
  g_refusals_logged = {};
  g_failed_now.reset();
  g_failed_before.reset();
  g_marks_started = {};
  g_guard_now = now ? now : &guard_clock::now;
}

bool admin_credentials_valid(const std::string& user, const std::string& password) {
  std::ifstream file(g_admin_password_path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    const auto record = password_record_of(line);
    if (!record || record->user != user) continue;
    return record->digest.size() == kAdminTokenChars &&
           equal_no_case(record->digest, ha1(user, password));
  }
  return false;
}

bool admin_password_file_usable() {
  std::ifstream file(g_admin_password_path);
  std::string line;
  // The password every device had before it made its own, kept over a firmware update, is the
  // same as no password.
  const std::string old_default = ha1(kAdminUser, kAdminUser);
  bool usable = false;
  while (file && std::getline(file, line)) {
    const auto record = password_record_of(line);
    if (!record) continue;
    if (record->user == kAdminUser && equal_no_case(record->digest, old_default)) return false;
    if (record->digest.size() == kAdminTokenChars &&
        std::all_of(record->digest.begin(), record->digest.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      usable = true;
  }
  return usable;
}

std::string make_console_password() {
  // From 32 letters and digits, none that reads like another (no 0/o, 1/l): each byte's low five
  // bits pick one with equal chances.
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[kConsolePasswordChars];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string password;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i > 0 && i % 4 == 0) password += '-';
    password += kAlphabet[bytes[i] & 31];
  }
  return password;
}

void admin_password_first_start() {
  if (admin_password_file_usable()) return;
  const std::string password = make_console_password();
  // The operator's copy first: a record whose password nobody can read would lock the console.
  const bool made = !password.empty() &&
                    write_file_atomic(g_console_password_path, password + "\n", 0600);
  if (made && write_file_atomic(g_admin_password_path, admin_file_text(password), 0600)) {
    log_msg(kLogInfo, kTagInfo, 0, 0, "console password of this device made: see %s",
            g_console_password_path.c_str());
    return;
  }
  if (made) unlink(g_console_password_path.c_str());
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0,
          "no console password could be made; the console takes no login");
}

int set_admin_password(std::string_view password) {
  if (password.empty()) return 0;
  // A line feed would end the password early on passwd's input.
  if (std::any_of(password.begin(), password.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return 0;
  // passwd reads the password and its confirmation as two lines.
  const std::string input = std::string(password) + "\n" + std::string(password) + "\n";
  // A passwd that failed changed nothing; the console password then stays as well.
  if (current_runner().run_with_input("passwd root > /dev/null 2>&1", input) != 0) return 0;
  if (!write_file_atomic(g_admin_password_path, admin_file_text(password), 0600)) return 0;
  // The first start's password is no longer the console's.
  unlink(g_console_password_path.c_str());
  return 1;
}
