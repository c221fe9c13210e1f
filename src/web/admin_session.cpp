// The administration session: the one token, the guard against guessed passwords, the password
// file and the password change.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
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

struct login_record {
  int failures = 0;
  std::chrono::steady_clock::time_point next_check{};
};
std::mutex g_guard_mutex;  // guards g_guard
std::map<std::string, login_record> g_guard;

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

// Makes room for one more client: forgets those whose wait has passed, then the oldest wait.
void guard_make_room(std::chrono::steady_clock::time_point now) {
  if (g_guard.size() < kLoginGuardMaxClients) return;
  std::erase_if(g_guard, [now](const auto& entry) { return entry.second.next_check <= now; });
  if (g_guard.size() < kLoginGuardMaxClients) return;
  g_guard.erase(std::min_element(g_guard.begin(), g_guard.end(), [](const auto& a, const auto& b) {
    return a.second.next_check < b.second.next_check;
  }));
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
  std::lock_guard lock(g_guard_mutex);
  const auto found = g_guard.find(address);
  return found == g_guard.end() || std::chrono::steady_clock::now() >= found->second.next_check;
}

void login_guard_failed(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_guard_mutex);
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

void login_guard_reset() {
  std::lock_guard lock(g_guard_mutex);
  g_guard.clear();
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
  while (file && std::getline(file, line)) {
    const auto record = password_record_of(line);
    if (record && record->digest.size() == kAdminTokenChars &&
        std::all_of(record->digest.begin(), record->digest.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  return false;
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
