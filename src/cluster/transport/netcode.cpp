// Library set-up, logging and assertions, random bytes, addresses and connect tokens.
#include <arpa/inet.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"

namespace {

// These settings are process-wide and atomic, so they can be changed while other threads read
// them. Each stands alone; no order holds between changes to two of them.
std::atomic<bool> g_initialized{false};
std::atomic<int> g_log_level{kNetcodeLogNone};
std::atomic<int> g_reverse_address{0};
std::atomic<netcode_assert_function> g_assert_function{&netcode_assert_to_syslog};
std::atomic<netcode_log_hook> g_log_hook{nullptr};
std::atomic<std::uint64_t (*)()> g_wall_clock{nullptr};

// Takes one to five digits and nothing else, no sign or space. The length limit keeps the sum at
// 99999 or less, so it cannot overflow before the range check; "65536" is refused and "00080"
// gives 80. `port` is written only on success.
bool parse_port(const char* text, std::uint16_t& port) {
  if (*text == '\0' || std::strlen(text) > 5) return false;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Leaves the port alone, so the caller may set it before or after. The bytes are kept in network
// order, the first group first.
bool parse_ipv6(const std::string& text, netcode_address_t& address) {
  in6_addr raw{};
  if (inet_pton(AF_INET6, text.c_str(), &raw) != 1) return false;
  address.type = kNetcodeAddressIpv6;
  std::memcpy(address.bytes, raw.s6_addr, 16);
  return true;
}

}  // namespace

int netcode_init() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // calling this function again does no harm.
  if (sodium_init() < 0) {
    netcode_printf(kNetcodeLogError, "error: failed to initialize sodium\n");
    return kNetcodeError;
  }
  g_initialized = true;
  return kNetcodeOk;
}

bool netcode_initialized() { return g_initialized; }

void netcode_log_level(int level) { g_log_level = level; }

// Messages above the set level are dropped. The rest go to standard output, not to the log hook,
// which only the default assertion function uses. The flush makes a message visible even if the
// process aborts right after it.
void netcode_printf(int level, const char* format, ...) {
  if (level > g_log_level.load()) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void netcode_random_bytes(std::uint8_t* data, int bytes) {
  NETCODE_ASSERT(data);
  NETCODE_ASSERT(bytes >= 0);
  randombytes_buf(data, static_cast<std::size_t>(bytes));
}

void netcode_sleep(double seconds) {
  if (seconds <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes nanoseconds: 1.25 gives 1 second and 250000000 nanoseconds.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // A signal can cut the sleep short. nanosleep then writes the time left into `ts`, so the next
  // round sleeps only the rest.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void netcode_set_assert_function(netcode_assert_function function) {
  // Null restores the default, so the stored pointer is never null and netcode_assert_fail can
  // call it unchecked.
  g_assert_function = function ? function : &netcode_assert_to_syslog;
}

void netcode_set_log_hook(netcode_log_hook hook) { g_log_hook = hook; }

void netcode_assert_to_syslog(const char* condition, const char* function, const char* file,
                              int line) {
  char text[512];
  // A text longer than the buffer is cut, not overrun.
  std::snprintf(text, sizeof text, "assert failed: ( %s ), function %s, file %s, line %d\n",
                condition, function, file, line);
  // The hook is loaded once into a local, so another thread clearing it cannot come between the
  // test and the call. Without a hook the text goes to standard error.
  if (netcode_log_hook hook = g_log_hook.load())
    hook(3, text);
  else
    std::fputs(text, stderr);
  std::abort();
}

void netcode_assert_fail(const char* condition, const char* function, const char* file, int line) {
  g_assert_function.load()(condition, function, file, line);
  std::abort();  // an assertion function that returns must not let the caller go on
}

void netcode_set_reverse_address(int reverse) { g_reverse_address = reverse ? 1 : 0; }
int netcode_get_reverse_address() { return g_reverse_address; }

// Token creation times come from here. The replacement clock is loaded once, so it cannot turn
// null between the test and the call.
std::uint64_t netcode_wall_clock() {
  if (auto clock = g_wall_clock.load()) return clock();
  return static_cast<std::uint64_t>(std::time(nullptr));
}
void netcode_set_wall_clock(std::uint64_t (*clock)()) { g_wall_clock = clock; }

// Accepts IPv4 with or without ":port", bare IPv6, and IPv6 in brackets with or without ":port".
// Host names are refused. The result is built in a local, so `address` is unchanged on failure.
int netcode_parse_address(const char* text, netcode_address_t* address) {
  NETCODE_ASSERT(text);
  NETCODE_ASSERT(address);
  netcode_address_t parsed;
  std::string s(text);
  if (s.empty() || s.size() >= static_cast<std::size_t>(kNetcodeMaxAddressStringLength))
    return kNetcodeError;
  if (s[0] == '[') {
    // For "[::1]:40000" the bracket closes at index 4, the address is the three characters "::1"
    // and the rest is ":40000". Anything after the bracket must be a colon and a valid port.
    std::size_t close = s.find(']');
    if (close == std::string::npos || !parse_ipv6(s.substr(1, close - 1), parsed))
      return kNetcodeError;
    std::string rest = s.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !parse_port(rest.c_str() + 1, parsed.port)))
      return kNetcodeError;
  } else if (s.find(':') != s.rfind(':')) {
    // Two or more colons without brackets mean IPv6, and a port cannot be given this way:
    // "::1:8080" is read whole as an address.
    if (!parse_ipv6(s, parsed)) return kNetcodeError;
  } else {
    std::size_t colon = s.find(':');
    if (colon != std::string::npos) {
      if (!parse_port(s.c_str() + colon + 1, parsed.port)) return kNetcodeError;
      // inet_pton refuses trailing text, so the port is cut off once it has been read.
      s.resize(colon);
    }
    in_addr raw{};
    if (inet_pton(AF_INET, s.c_str(), &raw) != 1) return kNetcodeError;
    parsed.type = kNetcodeAddressIpv4;
    std::uint32_t value = raw.s_addr;
    for (int i = 0; i < 4; ++i)
      parsed.bytes[i] =
          static_cast<std::uint8_t>(g_reverse_address ? value >> (24 - 8 * i) : value >> (8 * i));
  }
  *address = parsed;
  return kNetcodeOk;
}

// `buffer` must have room for kNetcodeMaxAddressStringLength characters and is also the return
// value. Port 0 is left out of the text, and an address that is neither IPv4 nor IPv6 gives
// "NONE".
char* netcode_address_to_string(const netcode_address_t* address, char* buffer) {
  NETCODE_ASSERT(address);
  NETCODE_ASSERT(buffer);
  const std::size_t size = kNetcodeMaxAddressStringLength;
  if (address->type == kNetcodeAddressIpv4) {
    const std::uint8_t* b = address->bytes;
    if (address->port != 0)
      std::snprintf(buffer, size, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], address->port);
    else
      std::snprintf(buffer, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else if (address->type == kNetcodeAddressIpv6) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address->bytes, text, sizeof text);
    if (address->port != 0)
      std::snprintf(buffer, size, "[%s]:%d", text, address->port);
    else
      std::snprintf(buffer, size, "%s", text);
  } else {
    std::snprintf(buffer, size, "NONE");
  }
  return buffer;
}

int netcode_address_equal(const netcode_address_t* a, const netcode_address_t* b) {
  NETCODE_ASSERT(a);
  NETCODE_ASSERT(b);
  if (a->type != b->type || a->port != b->port) return 0;
  // Only the bytes the type uses are compared, so leftovers behind an IPv4 address do not matter.
  // Two addresses of neither type are equal when their type and port match.
  std::size_t bytes = a->type == kNetcodeAddressIpv4 ? 4 : a->type == kNetcodeAddressIpv6 ? 16 : 0;
  return std::memcmp(a->bytes, b->bytes, bytes) == 0 ? 1 : 0;
}

// Puts the session keys in the token twice: in the sealed part together with the internal
// addresses, and in the part the client reads together with the public ones. The pointers in `in`
// must all be set, and `connect_token` is written only on success.
int netcode_write_token(const netcode_token_inputs& in, std::uint8_t* connect_token) {
  using namespace netcode_wire;
  // Checked before the copies because the address arrays have a fixed size.
  if (in.num_addresses < 1 || in.num_addresses > kNetcodeMaxServersPerToken) return kNetcodeError;
  private_part part;
  part.client_id = in.client_id;
  part.timeout_s = in.timeout_s;
  part.servers.count = in.num_addresses;
  for (int i = 0; i < in.num_addresses; ++i) part.servers.addresses[i] = in.internal_addresses[i];
  std::memcpy(part.c2s_key, in.c2s_key, kNetcodeKeyBytes);
  std::memcpy(part.s2c_key, in.s2c_key, kNetcodeKeyBytes);
  std::memcpy(part.user_data, in.user_data, kNetcodeUserDataBytes);

  netcode_wire::connect_token token;
  token.protocol_id = in.protocol_id;
  token.creation = in.creation;
  token.expiry = in.expiry;
  std::memcpy(token.nonce, in.nonce, kTokenNonceBytes);
  write_private_part(part, token.sealed_private);
  // Seals the bytes just written, in the same buffer. The protocol id, expiry and nonce go into
  // the seal, so the readable copies in the token must be these same values.
  if (!seal_private_part(token.sealed_private, in.protocol_id, in.expiry, in.nonce, in.private_key))
    return kNetcodeError;
  token.timeout_s = in.timeout_s;
  token.servers.count = in.num_addresses;
  for (int i = 0; i < in.num_addresses; ++i) token.servers.addresses[i] = in.public_addresses[i];
  std::memcpy(token.c2s_key, in.c2s_key, kNetcodeKeyBytes);
  std::memcpy(token.s2c_key, in.s2c_key, kNetcodeKeyBytes);
  write_connect_token(token, connect_token);
  sodium_memzero(&part, sizeof part);
  return kNetcodeOk;
}

// Draws a new nonce and new keys on each call, so two tokens for the same client do not share
// keys. Both address lists need `num_server_addresses` entries, paired by index; one that does not
// parse fails the whole call.
int netcode_generate_connect_token(int num_server_addresses, const char** public_server_addresses,
                                   const char** internal_server_addresses, int expire_seconds,
                                   int timeout_seconds, std::uint64_t client_id,
                                   std::uint64_t protocol_id, const std::uint8_t* private_key,
                                   const std::uint8_t* user_data, std::uint8_t* connect_token) {
  NETCODE_ASSERT(public_server_addresses);
  NETCODE_ASSERT(internal_server_addresses);
  NETCODE_ASSERT(private_key);
  NETCODE_ASSERT(user_data);
  NETCODE_ASSERT(connect_token);
  if (num_server_addresses < 1 || num_server_addresses > kNetcodeMaxServersPerToken)
    return kNetcodeError;
  netcode_address_t public_addresses[kNetcodeMaxServersPerToken];
  netcode_address_t internal_addresses[kNetcodeMaxServersPerToken];
  for (int i = 0; i < num_server_addresses; ++i) {
    if (netcode_parse_address(public_server_addresses[i], &public_addresses[i]) != kNetcodeOk ||
        netcode_parse_address(internal_server_addresses[i], &internal_addresses[i]) != kNetcodeOk)
      return kNetcodeError;
  }
  std::uint8_t nonce[netcode_wire::kTokenNonceBytes];
  std::uint8_t c2s[kNetcodeKeyBytes];
  std::uint8_t s2c[kNetcodeKeyBytes];
  netcode_random_bytes(nonce, sizeof nonce);
  netcode_random_bytes(c2s, sizeof c2s);
  netcode_random_bytes(s2c, sizeof s2c);

  netcode_token_inputs in;
  in.protocol_id = protocol_id;
  in.creation = netcode_wall_clock();
  // A negative lifetime makes a token that does not expire. Otherwise creation 1000 and 30 seconds
  // give expiry 1030.
  in.expiry = expire_seconds < 0 ? netcode_wire::kNeverExpires
                                 : in.creation + static_cast<std::uint64_t>(expire_seconds);
  in.timeout_s = timeout_seconds;
  in.client_id = client_id;
  // `in` only points at these local arrays, so it must not outlive this call.
  in.nonce = nonce;
  in.c2s_key = c2s;
  in.s2c_key = s2c;
  in.private_key = private_key;
  in.user_data = user_data;
  in.num_addresses = num_server_addresses;
  in.public_addresses = public_addresses;
  in.internal_addresses = internal_addresses;
  int result = netcode_write_token(in, connect_token);
  // The result is held back until here so that these key copies are wiped whether or not the token
  // was written.
  sodium_memzero(c2s, sizeof c2s);
  sodium_memzero(s2c, sizeof s2c);
  return result;
}
