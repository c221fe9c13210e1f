// Fuzz target: one datagram through reception and dispatch, over a loopback socket. The first
// byte picks the road: sent as it is, signed as the reply to a queued login, or signed as a
// server's Disconnect- or CoA-Request, so the fuzzer also reaches what lies behind the
// authenticator checks.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "clients/client_table.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/runner.h"
#include "radius/gateway.h"
#include "radius/radius_internal.h"

namespace {

// Sends each input from a plain UDP socket to the RADIUS handle and lets radius_ind take it in.
// set_up runs once and configures the handle so that its login and accounting requests come back
// to that same socket. A run makes sure the client has a session, signs the bytes if the road asks
// for it, sends them, then drains what the handle sent. The handle and the client table live on
// between inputs, so each run has to remove its own wait record and queued requests.
constexpr const char* kSecret = "fuzz";
constexpr const char* kClientAddress = "10.200.0.10";

void no_log(int, const std::string&) {}

// Rule commands of the Disconnect road go nowhere.
class null_runner : public command_runner {
 public:
  int run(const std::string&, bool) override { return 0; }
  std::optional<std::string> read_output(const std::string&) override { return std::string(); }
  int run_with_input(const std::string&, std::string_view) override { return 0; }
  int run_argv(const std::vector<std::string>&) override { return 0; }
  int run_argv_with_input(const std::vector<std::string>&, std::string_view,
                          std::string*) override {
    return 0;
  }
};

int server_fd = -1;
// Port the handle was bound to, in host byte order; it is converted again when the datagram is
// addressed.
std::uint16_t client_port = 0;

void set_up() {
  static null_runner runner;
  set_command_runner(&runner);
  set_log_sink(no_log);
  // Non-blocking, because last_sent reads until recv fails and would otherwise hang on an empty
  // socket.
  server_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (bind(server_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the kernel chose one. It has to be read back before
  // radius_configure can name it as the server's port.
  getsockname(server_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t server_port = ntohs(a.sin_port);
  if (radius_create(&g_radius, inet_addr("127.0.0.1"), 0) != 0) std::abort();
  radius_configure(g_radius, inet_addr("127.0.0.1"), inet_addr("127.0.0.2"), server_port,
                   server_port, kSecret);
  radius_set_auth_reply_cb(g_radius, on_radius_auth_reply);
  radius_set_acct_reply_cb(g_radius, on_radius_acct_reply);
  radius_set_coa_request_cb(g_radius, on_radius_disconnect);
  // getsockname overwrites len with the size it stored, so it is set again before the second call.
  len = sizeof a;
  getsockname(radius_socket_fd(g_radius), reinterpret_cast<sockaddr*>(&a), &len);
  client_port = ntohs(a.sin_port);
  g_radius_nas.nas_id = "AA-BB-CC-00-11-22";
  g_lan_bridge = "br-lan";
  client_table_reset();
  client_table_add(kClientAddress, "0xa", "0x4268", "0xa", "0x4268");
}

// Reads away what the handle sent, so the socket buffers never fill.
std::optional<std::vector<std::uint8_t>> last_sent() {
  std::optional<std::vector<std::uint8_t>> last;
  std::vector<std::uint8_t> buffer(kRadiusPacketBytes);
  for (;;) {
    const ssize_t n = recv(server_fd, buffer.data(), buffer.size(), 0);
    // An empty queue ends the loop. A zero-length datagram returns 0 and still counts as one that
    // was sent.
    if (n < 0) return last;
    last.emplace(buffer.begin(), buffer.begin() + n);
  }
}

// Hashes the datagram followed by the secret, with bytes 4 to 19 holding the request's
// authenticator, or zeros when none is given, and stores the digest in those bytes. Code,
// identifier and length are part of the hash, so they must be final before the call. The datagram
// needs at least 20 bytes and must fit a radius_packet.
void sign(std::vector<std::uint8_t>& datagram, const std::uint8_t* request_authenticator) {
  radius_packet p{};
  std::memcpy(p.data(), datagram.data(), datagram.size());
  std::array<std::uint8_t, 16> zeros{};
  std::memcpy(p.data() + 4, request_authenticator ? request_authenticator : zeros.data(), 16);
  const radius_digest d =
      md5_of({std::span<const std::uint8_t>(p.data(), datagram.size()),
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kSecret),
                                            std::strlen(kSecret))});
  std::memcpy(datagram.data() + 4, d.data(), 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  // The road byte is not part of the datagram, so the limit is one above the packet size.
  if (size < 1 || size > kRadiusPacketBytes + 1) return 0;
  const int road = data[0] % 3;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  radius_wait* w = nullptr;
  {
    std::lock_guard lock(client_table_mutex);
    client_record* r = client_table_find_ip(kClientAddress);
    // An earlier input may have ended the session, so it is started again whenever it is not
    // active.
    if (r->active != 1) {
      client_session_start("ann", kClientAddress, kClientAddress, "AA-BB-CC-DD-EE-FF", "2048kbit",
                           "1024kbit", 0, 0, 0, 0, "", 0, 1);
      r->acct_session_id = "2912262110420042";
    }
  }
  if (road != 0 && datagram.size() >= kRadiusHeaderBytes) {
    // The length goes in high byte first: 300 bytes are stored as 1 and 44.
    datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
    datagram[3] = static_cast<std::uint8_t>(datagram.size());
    if (road == 1) {
      std::lock_guard lock(radius_wait_mutex);
      std::uint8_t id = 0;
      if (radius_send_access_request("ann", "pw", "aa:bb:cc:dd:ee:ff", kClientAddress, id) == 0) {
        w = radius_wait_add(id);
        const auto request = last_sent();
        if (request && request->size() >= kRadiusHeaderBytes) {
          // A reply is matched to its request by identifier and signed over that request's
          // authenticator, so both are taken from the login just sent.
          datagram[1] = id;
          sign(datagram, request->data() + 4);
        }
      }
    } else {
      // The low bit of the fuzzed code picks one of the two request codes, so neither is lost to
      // an unknown code.
      datagram[0] = (datagram[0] & 1) ? kRadiusCoaRequest : kRadiusDisconnectRequest;
      sign(datagram, nullptr);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(client_port);
  if (sendto(server_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to) == static_cast<ssize_t>(datagram.size()))
    radius_ind(g_radius);
  last_sent();
  if (w != nullptr) {
    std::lock_guard lock(radius_wait_mutex);
    if (w->rate_limit.size() > kRadiusAttrValueMaxBytes) std::abort();
    radius_wait_remove(w);
  }
  // An unanswered login or a Disconnect's Stop stays queued: drop it so the queue never fills.
  if (road != 0) {
    radius_timeout1(g_radius);
    last_sent();
  }
  return 0;
}
