// Reception: one datagram checked, matched to its request and handed to its callback; the
// answers to the servers' Disconnect- and CoA-Requests.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "radius/radius_internal.h"

namespace {

bool is_server(const radius_client& client, in_addr_t address) {
  return address == client.server1 || (client.server2 != 0 && address == client.server2);
}

bool is_access_reply(std::uint8_t code) {
  return code == kRadiusAccessAccept || code == kRadiusAccessReject ||
         code == kRadiusAccessChallenge;
}

// Logs a line about a dropped datagram of `from`, at most one per kRadiusDropLogInterval and
// sender; the next line that goes out tells how many were held back. False when held back.
__attribute__((format(printf, 5, 6))) bool drop_line(radius_client& client, in_addr_t from,
                                                     int priority, int line, const char* format,
                                                     ...) {
  const auto now = std::chrono::steady_clock::now();
  if (!client.drop_logs.contains(from) && client.drop_logs.size() >= kRadiusDropLogSenders)
    from = 0;  // every further sender shares one limit
  radius_drop_log& state = client.drop_logs[from];
  if (state.last_line != std::chrono::steady_clock::time_point{} &&
      now - state.last_line < kRadiusDropLogInterval) {
    ++state.held_back;
    return false;
  }
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (state.held_back > 0)
    log_msg(priority, kWhereRadius, line, 0, "%s (%lu more dropped lines not shown)", text,
            state.held_back);
  else
    log_msg(priority, kWhereRadius, line, 0, "%s", text);
  state.last_line = now;
  state.held_back = 0;
  return true;
}

bool same_request(const radius_seen_request& seen, in_addr_t from, std::uint8_t id,
                  const std::uint8_t* authenticator) {
  return seen.from == from && seen.id == id &&
         std::equal(seen.authenticator.begin(), seen.authenticator.end(), authenticator);
}

// The entry of this request (same server, identifier and authenticator) within the replay
// memory; a new one when it was not seen.
radius_seen_request& seen_entry(radius_client& client, in_addr_t from,
                                const radius_packet& request) {
  const auto now = client.clock();
  while (!client.seen.empty() && (now - client.seen.front().at > kRadiusReplayMemory ||
                                  client.seen.size() >= kRadiusReplayMaxEntries))
    client.seen.pop_front();
  for (auto& s : client.seen)
    if (same_request(s, from, request[1], request.data() + 4)) return s;
  radius_seen_request& entry = client.seen.emplace_back();
  entry.from = from;
  entry.id = request[1];
  std::memcpy(entry.authenticator.data(), request.data() + 4, kRadiusAuthenticatorBytes);
  entry.at = now;
  return entry;
}

enum class server_request_check { pass, drop, answered_again };

// The checks of a server's request. A request that was answered before gets the same answer
// again and goes no further.
server_request_check check_server_request(radius_client& client, const radius_packet& packet,
                                          const sockaddr_in& from) {
  const in_addr_t address = from.sin_addr.s_addr;
  if (!is_server(client, address)) {
    drop_line(client, address, kLogWarning, __LINE__,
              "Received radius request from wrong address %.8x!", ntohl(address));
    return server_request_check::drop;
  }
  if (!radius_check_request_auth(client, packet)) {
    drop_line(client, address, kLogWarning, __LINE__, "Authenticator did not match MD5 of packet!");
    return server_request_check::drop;
  }
  const std::array<std::uint8_t, kRadiusAuthenticatorBytes> zeros{};
  if (radius_check_message_authenticator(client, packet, zeros.data()) < 0) {
    drop_line(client, address, kLogWarning, __LINE__, "Message-Authenticator did not match!");
    return server_request_check::drop;
  }
  std::uint32_t stamp = 0;
  if (radius_get_u32(packet, kAttrEventTimestamp, 0, 0, stamp) == 0) {
    const long long off = static_cast<long long>(std::time(nullptr)) - stamp;
    if (off > kRadiusReplayWindow.count() || -off > kRadiusReplayWindow.count()) {
      drop_line(client, address, kLogWarning, __LINE__,
                "Dropped radius request %d from %.8x: Event-Timestamp %lld s off", packet[1],
                ntohl(address), off);
      return server_request_check::drop;
    }
  }
  radius_seen_request& seen = seen_entry(client, address, packet);
  if (seen.answer.empty()) return server_request_check::pass;  // new, or not answered yet
  drop_line(client, address, kLogWarning, __LINE__,
            "Answered a repeated radius request %d from %.8x again", packet[1], ntohl(address));
  if (sendto(client.socket, seen.answer.data(), seen.answer.size(), 0,
             reinterpret_cast<const sockaddr*>(&from),
             sizeof from) != static_cast<ssize_t>(seen.answer.size()))
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "sendto() failed!");
  return server_request_check::answered_again;
}

// The checks of a reply and, when it passes, its request taken out of the queue. A reply that
// fails any check leaves the queue and the handle as they were.
int take_matching_request(radius_client& client, const radius_packet& reply,
                          const sockaddr_in& from, radius_packet& request, std::uintptr_t& cookie) {
  const in_addr_t address = from.sin_addr.s_addr;
  if (!is_server(client, address)) {
    drop_line(client, address, kLogWarning, __LINE__,
              "Received radius reply from wrong address %.8x!", ntohl(address));
    return -1;
  }
  const std::uint16_t port = ntohs(from.sin_port);
  if (port != client.auth_port && port != client.acct_port) {
    drop_line(client, address, kLogWarning, __LINE__,
              "Received radius packet from wrong port %.4x!", port);
    return -1;
  }
  const int id = reply[1];
  std::lock_guard lock(client.mutex);
  const radius_queue_slot& slot = client.queue[id];
  if (!slot.busy) {
    if (drop_line(client, address, kLogError, __LINE__, "No such id in radius queue: %d!", id))
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
              "Matching request was not found in queue: %d!", id);
    return -1;
  }
  if (!radius_check_response_auth(client, reply, slot.packet)) {
    drop_line(client, address, kLogWarning, __LINE__, "Authenticator does not match request!");
    return -1;
  }
  const int message_auth =
      radius_check_message_authenticator(client, reply, slot.packet.data() + 4);
  if (message_auth < 0) {
    drop_line(client, address, kLogWarning, __LINE__,
              "Message-Authenticator does not match request!");
    return -1;
  }
  if (message_auth == 0 && client.msgauth_required && is_access_reply(reply[0])) {
    drop_line(client, address, kLogWarning, __LINE__,
              "Received radius reply %d without Message-Authenticator!", reply[0]);
    return -1;
  }
  radius_queue_take(&client, id, request, cookie);
  client.current_server = address == client.server1 ? 0 : 1;
  return 0;
}

}  // namespace

int radius_ind(radius_client* client) {
  radius_packet packet{};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // MSG_TRUNC gives the datagram's real size, so an oversized one fails the length check.
  const ssize_t received = recvfrom(client->socket, packet.data(), packet.size(), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
  if (received < 1) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "recvfrom() failed");
    return -1;
  }
  const in_addr_t sender = from.sin_addr.s_addr;
  if (received < static_cast<ssize_t>(kRadiusHeaderBytes)) {
    drop_line(*client, sender, kLogWarning, __LINE__,
              "Received radius packet which is too short: %d < %d!", static_cast<int>(received),
              static_cast<int>(kRadiusHeaderBytes));
    return -1;
  }
  const int length = radius_packet_length(packet);
  if (length != received) {
    drop_line(*client, sender, kLogWarning, __LINE__,
              "Received radius packet with wrong length field %d != %d!", length,
              static_cast<int>(received));
    return -1;
  }
  if (!radius_attributes_well_formed(packet)) {
    drop_line(*client, sender, kLogWarning, __LINE__,
              "Received radius packet %d with malformed attributes!", packet[0]);
    return -1;
  }

  const std::uint8_t code = packet[0];
  if (code == kRadiusDisconnectRequest || code == kRadiusCoaRequest) {
    switch (check_server_request(*client, packet, from)) {
      case server_request_check::drop:
        return -1;
      case server_request_check::answered_again:
        return 0;
      case server_request_check::pass:
        break;
    }
    if (client->request_cb == nullptr) return 0;
    return client->request_cb(client, packet, from);
  }

  radius_packet request;
  std::uintptr_t cookie = 0;
  if (take_matching_request(*client, packet, from, request, cookie) != 0) return -1;
  switch (code) {
    case kRadiusAccessAccept:
    case kRadiusAccessReject:
    case kRadiusAccessChallenge:
    case kRadiusDisconnectAck:
    case kRadiusDisconnectNak:
    case 47:
    case 48:
      return client->auth_reply_cb ? client->auth_reply_cb(client, &packet, request, cookie) : 0;
    case kRadiusAccountingResponse:
      return client->acct_reply_cb ? client->acct_reply_cb(client, &packet, request, cookie) : 0;
    default:
      drop_line(*client, sender, kLogWarning, __LINE__, "Received unknown radius packet %d!", code);
      return -1;
  }
}

int radius_coa_reply(radius_client* client, radius_packet& answer, const sockaddr_in& to,
                     const std::uint8_t* request_authenticator) {
  std::memcpy(answer.data() + 4, request_authenticator, kRadiusAuthenticatorBytes);
  radius_message_authenticator(*client, answer);
  radius_response_auth(*client, answer);
  const auto bytes = packet_bytes(answer);
  // Kept with the request, so a copy of it gets this answer again.
  for (auto& seen : client->seen)
    if (same_request(seen, to.sin_addr.s_addr, answer[1], request_authenticator))
      seen.answer.assign(bytes.begin(), bytes.end());
  if (sendto(client->socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(bytes.size())) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "sendto() failed!");
    return -1;
  }
  return 0;
}
