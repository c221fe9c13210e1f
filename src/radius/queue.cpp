// The handle: socket, servers, secret, the 256-slot request queue and its flush.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "radius/radius_internal.h"

radius_client* g_radius = nullptr;

namespace {

std::atomic<int> g_radius_alarm{0};

in_addr_t server_address(const radius_client& client, int server) {
  return server == 0 ? client.server1 : client.server2;
}

std::uint16_t port_for(const radius_client& client, const radius_packet& packet) {
  return packet[0] == kRadiusAccountingRequest ? client.acct_port : client.auth_port;
}

// Sends the packet's wire bytes to the server; errno is kept for the caller's log line.
bool send_to_server(const radius_client& client, const radius_packet& packet, int server) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = server_address(client, server);
  to.sin_port = htons(port_for(client, packet));
  const auto bytes = packet_bytes(packet);
  return sendto(client.socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

// List operations; the caller holds client.mutex.
void unlink_slot(radius_client& client, int i) {
  radius_queue_slot& s = client.queue[i];
  if (s.prev >= 0)
    client.queue[s.prev].next = s.next;
  else
    client.first = s.next;
  if (s.next >= 0)
    client.queue[s.next].prev = s.prev;
  else
    client.last = s.prev;
  s.next = s.prev = -1;
}

void append_slot(radius_client& client, int i) {
  radius_queue_slot& s = client.queue[i];
  s.prev = client.last;
  s.next = -1;
  if (client.last >= 0)
    client.queue[client.last].next = i;
  else
    client.first = i;
  client.last = i;
}

// Gives the packet the next identifier, fills its authenticators and queues a copy. The caller
// holds client.mutex. Returns the slot, or -1 when it is busy (the queue is full).
int queue_add_locked(radius_client& client, radius_packet& packet, std::uintptr_t cookie) {
  const int i = client.next_id;
  if (client.queue[i].busy) return -1;
  packet[1] = static_cast<std::uint8_t>(i);
  if (packet[0] == kRadiusAccountingRequest)
    std::memset(packet.data() + 4, 0, kRadiusAuthenticatorBytes);  // both digests cover zeros
  radius_message_authenticator(client, packet);
  if (packet[0] == kRadiusAccountingRequest) radius_acct_request_auth(client, packet);
  radius_queue_slot& s = client.queue[i];
  s.packet = packet;
  s.busy = 1;
  s.cookie = cookie;
  s.sends = 0;
  s.server = client.current_server;
  append_slot(client, i);
  client.next_id = static_cast<std::uint8_t>(i + 1);
  return i;
}

}  // namespace

// ---- the internal queue operations (callers hold client->mutex) ----

int radius_queue_take(radius_client* client, int id, radius_packet& out_packet,
                      std::uintptr_t& out_cookie) {
  radius_queue_slot& s = client->queue[static_cast<std::uint8_t>(id)];
  if (!s.busy) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "No such id in radius queue: %d!", id);
    return -1;
  }
  out_packet = s.packet;
  out_cookie = s.cookie;
  s.busy = 0;
  unlink_slot(*client, static_cast<std::uint8_t>(id));
  return 0;
}

int radius_queue_requeue(radius_client* client, int id) {
  radius_queue_slot& s = client->queue[static_cast<std::uint8_t>(id)];
  if (!s.busy) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "No such id in radius queue: %d!", id);
    return -1;
  }
  ++s.sends;
  unlink_slot(*client, static_cast<std::uint8_t>(id));
  append_slot(*client, static_cast<std::uint8_t>(id));
  return 0;
}

// ---- the handle ----

int radius_create(radius_client** out, in_addr_t listen_addr, std::uint16_t listen_port) {
  auto* client = new (std::nothrow) radius_client;
  if (client == nullptr) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "calloc() failed");
    return -1;
  }
  client->listen_addr = listen_addr;
  client->listen_port = listen_port;
  client->random = std::fopen("/dev/urandom", "rbe");
  if (client->random == nullptr) {
    // Without random bytes no Access-Request can be protected: the handle is not made.
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "fopen() failed");
    delete client;
    return -1;
  }
  std::setvbuf(client->random, nullptr, _IONBF, 0);  // 16 bytes per packet, nothing kept
  client->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client->socket < 0) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "socket() failed!");
    std::fclose(client->random);
    delete client;
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = listen_addr;
  local.sin_port = htons(listen_port);
  if (bind(client->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "bind() failed!");
    close(client->socket);
    std::fclose(client->random);
    delete client;
    return -1;
  }
  *out = client;
  return 0;
}

void radius_destroy(radius_client* client) {
  if (client == nullptr) return;
  close(client->socket);
  std::fclose(client->random);
  delete client;
}

int radius_configure(radius_client* client, in_addr_t server1, in_addr_t server2,
                     std::uint16_t auth_port, std::uint16_t acct_port, const std::string& secret) {
  client->server1 = server1;
  client->server2 = server2;
  client->auth_port = auth_port == 0 ? kRadiusDefaultAuthPort : auth_port;
  client->acct_port = acct_port == 0 ? kRadiusDefaultAcctPort : acct_port;
  std::size_t n = secret.size();
  if (n > kRadiusSecretMaxBytes) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0,
            "Radius secret too long. Truncating to %d characters",
            static_cast<int>(kRadiusSecretMaxBytes));
    n = kRadiusSecretMaxBytes;
  }
  std::memcpy(client->secret.data(), secret.data(), n);
  client->secret_len = n;
  std::lock_guard lock(client->mutex);
  client->current_server = 0;
  return 0;
}

void radius_set_auth_reply_cb(radius_client* client, radius_reply_cb cb) {
  client->auth_reply_cb = cb;
}
void radius_set_acct_reply_cb(radius_client* client, radius_reply_cb cb) {
  client->acct_reply_cb = cb;
}
void radius_set_coa_request_cb(radius_client* client, radius_request_cb cb) {
  client->request_cb = cb;
}
void radius_set_msgauth_required(radius_client* client, bool required) {
  client->msgauth_required = required;
}
int radius_socket_fd(const radius_client* client) { return client->socket; }

void radius_alarm_set(int value) { g_radius_alarm = value; }
int radius_alarm_get() { return g_radius_alarm; }

int radius_send_request(radius_client* client, radius_packet& packet, std::uintptr_t cookie) {
  if (client == nullptr) return -1;
  if (packet[0] == kRadiusAccessRequest) {
    const std::uint8_t* found = nullptr;
    if (radius_find_attr(packet, &found, kAttrMessageAuthenticator, 0, 0, 0) != 0)
      radius_add_attr(client, packet, kAttrMessageAuthenticator, 0, 0, 0, nullptr,
                      kMessageAuthenticatorBytes);
  }
  std::unique_lock lock(client->mutex);
  const int slot = queue_add_locked(*client, packet, cookie);
  if (slot < 0) {
    const int id = client->next_id;
    lock.unlock();
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "radius queue is full! id = %d", id);
    radius_alarm_set(1);
    radius_timeout1(client);  // its callbacks may send again: the lock is not held
    return -1;
  }
  if (!send_to_server(*client, packet, client->queue[slot].server)) {
    const int error = errno;
    lock.unlock();
    log_msg(kLogError, kWhereRadius, __LINE__, error, "sendto() failed!");
    return -1;
  }
  return 0;
}

int radius_timeout1(radius_client* client) {
  log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "radius_timeout1 called - start");
  for (;;) {
    std::unique_lock lock(client->mutex);
    const int h = client->first;
    if (h < 0) {
      lock.unlock();
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "radius_timeout1 called - third case");
      return -1;
    }
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "radius_timeout1 called - first case");
    radius_queue_slot& s = client->queue[h];
    if (s.sends < kRadiusMaxSends) {
      // Without a second server the request stays with the first.
      if (s.sends == kRadiusFailoverSends && client->server2 != 0) s.server ^= 1;
      const bool sent = send_to_server(*client, s.packet, s.server);
      const int error = errno;
      radius_queue_requeue(client, h);
      if (!sent) {
        lock.unlock();
        log_msg(kLogError, kWhereRadius, __LINE__, error, "radius1 sendto() failed!");
        return -1;
      }
      continue;
    }
    log_msg(kLogWarning, kWhereRadius, __LINE__, 0, "radius_timeout1 called - second case");
    radius_packet request;
    std::uintptr_t cookie = 0;
    if (radius_queue_take(client, h, request, cookie) != 0) {
      lock.unlock();
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
              "radius1 Matching request was not found in queue: %d!", h);
      return -1;
    }
    lock.unlock();
    if (request[0] == kRadiusAccountingRequest && client->acct_reply_cb != nullptr)
      return client->acct_reply_cb(client, nullptr, request, cookie);
    if (request[0] == kRadiusAccessRequest && client->auth_reply_cb != nullptr)
      return client->auth_reply_cb(client, nullptr, request, cookie);
  }
}
