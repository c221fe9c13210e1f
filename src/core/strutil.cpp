// String, address, clock, random and file helpers.
#include "core/strutil.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/daemon_end.h"
#include "core/log.h"

std::atomic<std::int64_t> g_now_s{0};

namespace {

constexpr const char* kHexLower = "0123456789abcdef";
constexpr const char* kHexUpper = "0123456789ABCDEF";
constexpr std::size_t kIpv4TextMaxChars = 255;
constexpr std::size_t kPathPieceMaxChars = 60;
constexpr std::size_t kRecordMacChars = 17;
constexpr std::size_t kRecordIpMaxChars = 15;
constexpr int kMaxPort = 65535;

bool random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string hex_pairs(const unsigned char* bytes, std::size_t n, char joiner) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += joiner;
    out += kHexUpper[bytes[i] >> 4];
    out += kHexUpper[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::int64_t clock_now() {
  timespec ts{};
  std::int64_t now = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? static_cast<std::int64_t>(ts.tv_sec)
                                                             : time(nullptr);
  g_now_s.store(now);
  return now;
}

std::int64_t seconds_since(std::int64_t t) {
  std::int64_t d = g_now_s.load() - t;
  return d < 0 ? 0 : d;
}

std::optional<std::string> random_digits(std::size_t n) {
  if (n == 0) return std::nullopt;
  std::string out;
  out.reserve(n);
  unsigned char buffer[64];
  while (out.size() < n) {
    if (!random_bytes(buffer, sizeof buffer)) return std::nullopt;
    for (unsigned char b : buffer) {
      // 250 is the largest multiple of 10 below 256: no digit is more likely than another.
      if (b < 250 && out.size() < n) out += static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

std::string random_hex_triplet() {
  unsigned char bytes[3] = {0, 0, 0};
  random_bytes(bytes, sizeof bytes);
  return hex_pairs(bytes, sizeof bytes, '-') + "\n";
}

std::string make_guid() {
  unsigned char bytes[16] = {};
  random_bytes(bytes, sizeof bytes);
  std::string out;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexLower[bytes[i] >> 4];
    out += kHexLower[bytes[i] & 0xf];
  }
  return out;
}

std::string url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHexLower[digest[i] >> 4];
    out += kHexLower[digest[i] & 0xf];
  }
  return out;
}

namespace {

enum class read_failure { none, open, memory, read };

read_failure read_whole_file(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure::open;
  read_failure result = read_failure::none;
  try {
    char buffer[8192];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = read_failure::read;
        break;
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    result = read_failure::memory;
  }
  close(fd);
  return result;
}

}  // namespace

std::string read_file_to_str(const std::string& path) {
  std::string text;
  switch (read_whole_file(path, text)) {
    case read_failure::none:
      return text;
    case read_failure::open:
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "File error read_file_to_str");
      end_daemon_now(1);
    case read_failure::memory:
      log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "Memory error read_file_to_str");
      end_daemon_now(2);
    case read_failure::read:
      break;
  }
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "Reading error read_file_to_str");
  end_daemon_now(3);
}

std::optional<std::string> read_file(const std::string& path) {
  std::string text;
  if (read_whole_file(path, text) != read_failure::none) return std::nullopt;
  return text;
}

bool write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + (dir == "/" ? "" : "/") + "." + base + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "cannot create a temporary file for %s",
            path.c_str());
    return false;
  }
  bool ok = write_all(fd, text);
  ok = ok && fchmod(fd, static_cast<mode_t>(mode)) == 0 && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    log_msg(kLogError, kWhereVarnholt, __LINE__, saved_errno, "cannot replace %s", path.c_str());
  }
  return ok;
}

void write_text_file(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, text);
  fchmod(fd, 0666);
  close(fd);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void strip_whitespace(std::string& s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

void str_upper(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void str_lower(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int replace_char(std::string& s, char from, char to) {
  int count = 0;
  for (char& c : s)
    if (c == from) {
      c = to;
      ++count;
    }
  return count;
}

std::string str_replace(std::string_view s, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(old_text, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(new_text);
    pos = hit + old_text.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string_view> split_tokens(std::string_view s, std::string_view delimiters) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos = s.find_first_not_of(delimiters, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = s.find_first_of(delimiters, pos);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

int split_path2(std::string_view text, std::string& first, std::string& second) {
  // Each piece is read up to its "/" but at most 60 characters; a longer piece ends the read.
  std::size_t end = text.find('/');
  std::size_t length =
      std::min(end == std::string_view::npos ? text.size() : end, kPathPieceMaxChars);
  if (length == 0) return 0;
  first = std::string(text.substr(0, length));
  if (length >= text.size() || text[length] != '/') return 1;
  text.remove_prefix(length + 1);
  end = text.find('/');
  length = std::min(end == std::string_view::npos ? text.size() : end, kPathPieceMaxChars);
  if (length == 0) return 1;
  second = std::string(text.substr(0, length));
  return 2;
}

std::string copy_without_bars(std::string_view src) {
  std::string out;
  for (char c : src) {
    if (out.size() == kRecordMacChars) break;
    if (c != '|') out += c;
  }
  return out;
}

std::optional<std::string> mac_dashes_to_colons(std::string_view mac) {
  if (mac.size() < kRecordMacChars) return std::nullopt;
  std::string out(mac.substr(0, kRecordMacChars));
  replace_char(out, '-', ':');
  return out;
}

std::string ipv4_to_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

bool is_all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool is_printable(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (s.size() > kIpv4TextMaxChars) return std::nullopt;
  std::uint32_t address = 0;
  int pieces = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = s.find('.', pos);
    std::string_view piece =
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (piece.empty() || !is_all_digits(piece) || ++pieces > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    }
    address = (address << 8) | value;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (pieces != 4) return std::nullopt;
  return address;
}

bool is_valid_ipv4(std::string_view s) { return parse_ipv4(s).has_value(); }

bool is_valid_mac(std::string_view s) {
  int digits = 0;
  int separators = 0;
  for (char c : s) {
    if (is_hex(c)) {
      ++digits;
    } else if (c == ':' || c == '-') {
      // Only right after a complete pair, one separator per pair so far.
      if (digits < 2 || digits % 2 != 0 || separators != digits / 2 - 1) return false;
      ++separators;
    } else {
      return false;
    }
  }
  return digits == 12 && (separators == 0 || separators == 5);
}

bool is_ipv4_list(std::string_view s) {
  if (s.empty()) return false;
  for (;;) {
    const std::size_t comma = s.find(',');
    if (!is_valid_ipv4(s.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool is_number_str(std::string_view s) {
  // [+-] digits [. digits] [e [+-] digits], with digits on at least one side of the point.
  std::size_t i = 0;
  auto digits = [&]() {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t mark = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) i = mark;  // "1e" reads as 1 followed by a letter
  }
  return i == s.size();
}

std::optional<parsed_url> parse_url(std::string_view url, std::size_t host_size) {
  parsed_url result;
  std::size_t start;
  if (url.starts_with("http://")) {
    result.port = 80;
    start = 7;
  } else if (url.starts_with("https://")) {
    result.port = 443;
    start = 8;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(start);
  std::size_t slash = rest.find('/');
  std::size_t colon = rest.find(':');
  std::size_t host_end = slash == std::string_view::npos ? rest.size() : slash;
  if (colon != std::string_view::npos && colon < host_end) {
    host_end = colon;
    std::size_t i = colon + 1;
    int port = 0;
    std::size_t count = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      port = port * 10 + (rest[i] - '0');
      if (port > kMaxPort) return std::nullopt;
      ++i;
      ++count;
    }
    if (count == 0) return std::nullopt;
    result.port = port;
  }
  if (host_end >= host_size) return std::nullopt;
  result.host = std::string(rest.substr(0, host_end));
  result.path_offset = slash == std::string_view::npos ? url.size() : start + slash;
  return result;
}

std::string get_interface_mac(const std::string& ifname, int attempts) {
  std::string result;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (ifname.size() < IFNAMSIZ && ifname.find('\0') == std::string::npos) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        ifreq request{};
        std::memcpy(request.ifr_name, ifname.c_str(), ifname.size() + 1);
        int rc = ioctl(fd, SIOCGIFHWADDR, &request);
        close(fd);
        if (rc == 0) {
          auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
          return hex_pairs(bytes, 6, '-');
        }
      }
    }
    result = random_digits(17).value_or(std::string(17, '0'));
    if (attempt + 1 < attempts) sleep(1);
  }
  if (result.empty()) result = random_digits(17).value_or(std::string(17, '0'));
  return result;
}

std::string record_field_mac(std::string_view line) {
  if (line.size() <= 1) return {};
  return std::string(line.substr(1, kRecordMacChars));
}

std::string record_field_ip(std::string_view line) {
  std::size_t first = line.find('|');
  if (first == std::string_view::npos) return {};
  std::size_t second = line.find('|', first + 1);
  if (second == std::string_view::npos) return {};
  std::string_view field = line.substr(second + 1);
  field = field.substr(0, field.find('|'));
  return std::string(field.substr(0, kRecordIpMaxChars));
}
