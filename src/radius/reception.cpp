// Reception: one datagram checked, matched to its request and handed to its callback; the
// answers to the servers' Disconnect- and CoA-Requests.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// True when the same request from the same sender was accepted within the replay window;
// otherwise remembers it.
bool is_replay(radius_client& client, in_addr_t from, const radius_packet& request) {
  const auto now = std::chrono::steady_clock::now();
  while (!client.seen.empty() && (now - client.seen.front().at > kRadiusReplayWindow ||
                                  client.seen.size() >= kRadiusReplayMaxEntries))
    client.seen.pop_front();
  radius_seen_request entry{from, {}, now};
  std::memcpy(entry.authenticator.data(), request.data() + 4, kRadiusAuthenticatorBytes);
  const bool seen = std::any_of(client.seen.begin(), client.seen.end(), [&](const auto& s) {
    return s.from == entry.from && s.authenticator == entry.authenticator;
  });
  if (!seen) client.seen.push_back(entry);
  return seen;
}

// The checks of a server's request. 0 when it may go to the request callback.
int check_server_request(radius_client& client, const radius_packet& packet,
                         const sockaddr_in& from) {
  const in_addr_t address = from.sin_addr.s_addr;
  if (!is_server(client, address)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Received radius request from wrong address %.8x!", ntohl(address));
    return -1;
  }
  if (!radius_check_request_auth(client, packet)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Authenticator did not match MD5 of packet!");
    return -1;
  }
  const std::array<std::uint8_t, kRadiusAuthenticatorBytes> zeros{};
  if (radius_check_message_authenticator(client, packet, zeros.data()) < 0) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Message-Authenticator did not match!");
    return -1;
  }
  if (is_replay(client, address, packet)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Dropped a repeated radius request %d from %.8x!", packet[1], ntohl(address));
    return -1;
  }
  return 0;
}

// The checks of a reply and, when it passes, its request taken out of the queue. A reply that
// fails any check leaves the queue and the handle as they were.
int take_matching_request(radius_client& client, const radius_packet& reply,
                          const sockaddr_in& from, radius_packet& request, std::uintptr_t& cookie) {
  const in_addr_t address = from.sin_addr.s_addr;
  if (!is_server(client, address)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Received radius reply from wrong address %.8x!", ntohl(address));
    return -1;
  }
  const std::uint16_t port = ntohs(from.sin_port);
  if (port != client.auth_port && port != client.acct_port) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Received radius packet from wrong port %.4x!",
            port);
    return -1;
  }
  const int id = reply[1];
  std::lock_guard lock(client.mutex);
  const radius_queue_slot& slot = client.queue[id];
  if (!slot.busy) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "No such id in radius queue: %d!", id);
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Matching request was not found in queue: %d!",
            id);
    return -1;
  }
  if (!radius_check_response_auth(client, reply, slot.packet)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Authenticator does not match request!");
    return -1;
  }
  const int message_auth =
      radius_check_message_authenticator(client, reply, slot.packet.data() + 4);
  if (message_auth < 0) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Message-Authenticator does not match request!");
    return -1;
  }
  if (message_auth == 0 && client.msgauth_required && is_access_reply(reply[0])) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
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
  if (received < static_cast<ssize_t>(kRadiusHeaderBytes)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Received radius packet which is too short: %d < %d!", static_cast<int>(received),
            static_cast<int>(kRadiusHeaderBytes));
    return -1;
  }
  const int length = radius_packet_length(packet);
  if (length != received) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Received radius packet with wrong length field %d != %d!", length,
            static_cast<int>(received));
    return -1;
  }
  if (!radius_attributes_well_formed(packet)) {
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
            "Received radius packet %d with malformed attributes!", packet[0]);
    return -1;
  }

  const std::uint8_t code = packet[0];
  if (code == kRadiusDisconnectRequest || code == kRadiusCoaRequest) {
    if (check_server_request(*client, packet, from) != 0) return -1;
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
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "Received unknown radius packet %d!", code);
      return -1;
  }
}

int radius_coa_reply(radius_client* client, radius_packet& answer, const sockaddr_in& to,
                     const std::uint8_t* request_authenticator) {
  std::memcpy(answer.data() + 4, request_authenticator, kRadiusAuthenticatorBytes);
  radius_message_authenticator(*client, answer);
  radius_response_auth(*client, answer);
  const auto bytes = packet_bytes(answer);
  if (sendto(client->socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(bytes.size())) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "sendto() failed!");
    return -1;
  }
  return 0;
}
