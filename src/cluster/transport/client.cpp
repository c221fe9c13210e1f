// The transport's client: one connect token, its server addresses tried in turn.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"

using namespace netcode_wire;

namespace {
constexpr double kSendIntervalS = 0.1;
// One bit per packet type that read_packet is told to accept. Types that only a client sends, such
// as kResponse, are left out.
constexpr unsigned kFromServer =
    1u << kDenied | 1u << kChallenge | 1u << kKeepAlive | 1u << kPayload | 1u << kDisconnect;
}  // namespace

// The states are compared by order as well as by equality: below kNetcodeStateSendingRequest
// nothing is in progress, and from kNetcodeStateSendingResponse on the server may hold a slot. A
// new state value must keep that order. Times are whatever clock the caller passes in, so creation
// and every update must use the same one.
struct netcode_client_t {
  netcode_client_config_t config;
  netcode_socket socket;
  double time = 0.0;
  int state = kNetcodeStateDisconnected;

  bool has_token = false;
  connect_token token;
  int address_index = 0;
  netcode_address_t server_address;
  // Starts at 0 in netcode_client_connect and runs on when the next address is tried, because the
  // same c2s_key serves all addresses of the token.
  std::uint64_t sequence = 0;
  replay_window window;
  netcode_packet_queue queue;
  double start_time = 0.0;
  double last_heard = 0.0;
  double last_send = 0.0;
  bool send_due = false;
  // Set while datagrams are read and acted on later in the same netcode_client_update, so the
  // token and keys are not wiped while the receive loop still uses them.
  int noted_ending = 1;  // 1: none noted
  std::uint8_t challenge_body[kChallengeBodyBytes] = {};
  int slot_index = 0;
  int slot_count = 0;
};

namespace {

void set_state(netcode_client_t* c, int state) {
  if (c->state == state) return;
  int previous = c->state;
  c->state = state;
  if (state == kNetcodeStateConnected)
    netcode_printf(kNetcodeLogInfo, "my client connected to server\n");
  netcode_printf(kNetcodeLogDebug, "client state %d -> %d\n", previous, state);
}

// Uses up one sequence number per call and restarts the send interval, whatever the packet type.
// The token must still be in place, since its key and protocol id seal the packet.
void send_sealed(netcode_client_t* c, packet_type type, std::span<const std::uint8_t> body) {
  std::uint8_t packet[kNetcodeMaxPacketBytes];
  std::size_t bytes =
      write_packet(type, c->sequence++, body, c->token.protocol_id, c->token.c2s_key, packet);
  c->socket.send(c->server_address, packet, bytes);
  c->last_send = c->time;
  c->send_due = false;
}

void start_attempt(netcode_client_t* c, int index) {
  c->address_index = index;
  c->server_address = c->token.servers.addresses[index];
  // Another server numbers its packets afresh, so numbers seen from the previous one must not
  // count against it.
  c->window.reset();
  c->start_time = c->time;
  // Counts the start as a sign of life, so each address gets the full timeout before it is given
  // up.
  c->last_heard = c->time;
  // Lets the first request go out at the next send check instead of after the interval.
  c->send_due = true;
  c->noted_ending = 1;
  c->slot_index = 0;
  c->slot_count = 0;
  set_state(c, kNetcodeStateSendingRequest);
}

// Wipes the token, keys, server address and queue and settles in `state`.
void end_connection(netcode_client_t* c, int state) {
  // sodium_memzero is used because the compiler may drop a plain memset. It also zeroes the
  // address list, so whether another address remains must be decided before this call, and
  // connect_token must stay a plain-data type.
  sodium_memzero(&c->token, sizeof c->token);
  sodium_memzero(c->challenge_body, sizeof c->challenge_body);
  c->has_token = false;
  c->server_address = netcode_address_t{};
  // Payloads received but not yet fetched by the caller are lost here.
  c->queue.clear();
  c->window.reset();
  c->noted_ending = 1;
  c->slot_index = 0;
  c->slot_count = 0;
  set_state(c, state);
}

// An ending from which the next address of the token is tried when there is one.
void end_or_next(netcode_client_t* c, int state) {
  // A connection timeout and an expired token are not in this list and end the connection for
  // good. With 3 addresses, a denial at index 0 moves to index 1, while at index 2 the test 3 < 3
  // fails and the client settles in the denied state.
  bool retryable = state == kNetcodeStateDisconnected || state == kNetcodeStateDenied ||
                   state == kNetcodeStateRequestTimedOut || state == kNetcodeStateResponseTimedOut;
  if (retryable && c->address_index + 1 < c->token.servers.count) {
    c->queue.clear();
    start_attempt(c, c->address_index + 1);
    return;
  }
  end_connection(c, state);
}

// A client still sending requests holds no slot at the server: it leaves without a word.
void close_connection(netcode_client_t* c) {
  if (c->state >= kNetcodeStateSendingResponse) {
    // UDP may lose any one of them, so several go out, each with its own number. They must precede
    // end_connection, which wipes the key and address they need.
    for (int i = 0; i < kNetcodeDisconnectPackets; ++i) send_sealed(c, kDisconnect, {});
  }
  end_connection(c, kNetcodeStateDisconnected);
}

void handle_datagram(netcode_client_t* c, const netcode_address_t& from, std::uint8_t* data,
                     int bytes) {
  // The size test comes first because an empty datagram has no first byte to look at.
  if (bytes <= 0 || data[0] == kRequest) return;
  if (!c->has_token || c->state < kNetcodeStateSendingRequest ||
      !netcode_address_equal(&from, &c->server_address))
    return;
  auto packet = read_packet(std::span<std::uint8_t>(data, static_cast<std::size_t>(bytes)),
                            kFromServer, c->token.protocol_id, c->token.s2c_key, &c->window);
  if (!packet) return;
  switch (packet->type) {
    case kChallenge:
      // A repeated challenge is ignored once one has been taken, and does not extend the timeout.
      if (c->state != kNetcodeStateSendingRequest) return;
      // Kept because netcode_client_update sends it back again and again until the server answers.
      std::memcpy(c->challenge_body, packet->body.data(), kChallengeBodyBytes);
      set_state(c, kNetcodeStateSendingResponse);
      break;
    case kDenied:
      if (c->state != kNetcodeStateSendingRequest && c->state != kNetcodeStateSendingResponse)
        return;
      c->noted_ending = kNetcodeStateDenied;
      break;
    case kKeepAlive:
      // The first keep-alive after the response is the server's acceptance; its body holds the
      // slot index in the first four bytes and the slot count in the next four. Later ones only
      // refresh last_heard.
      if (c->state == kNetcodeStateSendingResponse) {
        c->slot_index = static_cast<int>(get_u32(packet->body.data()));
        c->slot_count = static_cast<int>(get_u32(packet->body.data() + 4));
        set_state(c, kNetcodeStateConnected);
      } else if (c->state != kNetcodeStateConnected) {
        return;
      }
      break;
    case kPayload:
      if (c->state != kNetcodeStateConnected) return;
      // When the queue is full the payload is dropped, yet the packet still counts as a sign of
      // life.
      c->queue.push(packet->body.data(), static_cast<int>(packet->body.size()), packet->sequence);
      break;
    case kDisconnect:
      if (c->state != kNetcodeStateConnected) return;
      c->noted_ending = kNetcodeStateDisconnected;
      break;
    default:
      return;
  }
  // Reached only by packets that fit the current state; the others return above and cannot keep a
  // connection alive.
  c->last_heard = c->time;
}

}  // namespace

void netcode_default_client_config(netcode_client_config_t* config) {
  NETCODE_ASSERT(config);
  *config = netcode_client_config_t{};
}

// Needs netcode_init first. Returns nullptr when the address does not parse or the socket cannot
// be opened; otherwise the caller owns the client and ends it with netcode_client_destroy.
netcode_client_t* netcode_client_create(const char* address, const netcode_client_config_t* config,
                                        double time) {
  NETCODE_ASSERT(netcode_initialized());
  NETCODE_ASSERT(address);
  NETCODE_ASSERT(config);
  netcode_address_t bind_address;
  if (netcode_parse_address(address, &bind_address) != kNetcodeOk) {
    netcode_printf(kNetcodeLogError, "error: failed to parse client address\n");
    return nullptr;
  }
  auto* client = new netcode_client_t;
  client->config = *config;
  client->time = time;
  if (!client->socket.open(bind_address)) {
    delete client;
    return nullptr;
  }
  return client;
}

void netcode_client_destroy(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  close_connection(client);
  delete client;
}

// Ends any running connection first, telling its server if a slot may be held. `connect_token`
// must hold kNetcodeConnectTokenBytes bytes. Nothing is sent to the new server until the next
// update.
void netcode_client_connect(netcode_client_t* client, const std::uint8_t* connect_token) {
  NETCODE_ASSERT(client);
  NETCODE_ASSERT(connect_token);
  close_connection(client);
  auto token =
      read_connect_token(std::span<const std::uint8_t>(connect_token, kNetcodeConnectTokenBytes));
  if (!token) {
    netcode_printf(kNetcodeLogError, "error: failed to read connect token\n");
    set_state(client, kNetcodeStateInvalidToken);
    return;
  }
  client->token = *token;
  client->has_token = true;
  client->sequence = 0;
  client->queue.clear();
  start_attempt(client, 0);
}

// Reads first, then sends, then checks for endings, so an answer already waiting in the socket
// counts before a timeout is judged.
void netcode_client_update(netcode_client_t* client, double time) {
  NETCODE_ASSERT(client);
  client->time = time;

  std::uint8_t buffer[kNetcodeMaxPacketBytes + 1];
  netcode_address_t from;
  int bytes;
  // A size of 0 is an empty datagram and must not stop the loop; only a negative result does.
  while ((bytes = client->socket.receive(from, buffer, sizeof buffer)) >= 0) {
    if (bytes > kNetcodeMaxPacketBytes) continue;
    handle_datagram(client, from, buffer, bytes);
  }
  // Comes after the loop so that an idle client still empties its socket and old datagrams do not
  // wait for the next connection.
  if (client->state < kNetcodeStateSendingRequest) return;

  if (client->send_due || time - client->last_send > kSendIntervalS) {
    if (client->state == kNetcodeStateSendingRequest) {
      std::uint8_t request[kRequestBytes];
      write_request(client->token, request);
      client->socket.send(client->server_address, request, sizeof request);
      ++client->sequence;  // a request uses up a number without carrying it
      client->last_send = time;
      client->send_due = false;
    } else if (client->state == kNetcodeStateSendingResponse) {
      send_sealed(client, kResponse, client->challenge_body);
    } else {
      std::uint8_t body[kKeepAliveBodyBytes] = {};
      send_sealed(client, kKeepAlive, body);
    }
  }

  // Only the difference of the token's times is used, measured on the caller's clock, so the local
  // wall clock need not agree with the issuer's. Creation 1000 and expiry 1030 give each address
  // 30 seconds. A connected client is not affected. Being tested first, expiry wins over a noted
  // denial, and no further address is tried.
  if (client->state <= kNetcodeStateSendingResponse && client->token.expiry != kNeverExpires &&
      time - client->start_time >=
          static_cast<double>(client->token.expiry - client->token.creation)) {
    end_connection(client, kNetcodeStateTokenExpired);
    return;
  }
  if (client->noted_ending != 1) {
    end_or_next(client, client->noted_ending);
    return;
  }
  // A negative timeout turns this check off. With a timeout of 10 and last_heard at 20.0, the
  // attempt ends at the first update later than 30.0.
  if (client->token.timeout_s >= 0 &&
      client->last_heard + static_cast<double>(client->token.timeout_s) < time) {
    int ending = client->state == kNetcodeStateSendingRequest    ? kNetcodeStateRequestTimedOut
                 : client->state == kNetcodeStateSendingResponse ? kNetcodeStateResponseTimedOut
                                                                 : kNetcodeStateConnectionTimedOut;
    end_or_next(client, ending);
  }
}

int netcode_client_state(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  return client->state;
}

// Sends at once, without waiting for an update. Outside the connected state the payload is
// silently dropped, but the size limits are asserted in every state.
void netcode_client_send_packet(netcode_client_t* client, const std::uint8_t* data, int bytes) {
  NETCODE_ASSERT(client);
  NETCODE_ASSERT(data);
  NETCODE_ASSERT(bytes > 0);
  NETCODE_ASSERT(bytes <= kNetcodeMaxPayloadBytes);
  if (client->state != kNetcodeStateConnected) return;
  send_sealed(client, kPayload,
              std::span<const std::uint8_t>(data, static_cast<std::size_t>(bytes)));
}

// Returns nullptr when nothing waits. The caller owns the returned buffer and hands it back
// through netcode_client_free_packet.
std::uint8_t* netcode_client_receive_packet(netcode_client_t* client, int* bytes,
                                            std::uint64_t* sequence) {
  NETCODE_ASSERT(client);
  NETCODE_ASSERT(bytes);
  return client->queue.pop(bytes, sequence);
}

void netcode_client_free_packet(netcode_client_t* client, void* packet) {
  NETCODE_ASSERT(client);
  std::free(packet);
}

void netcode_client_disconnect(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  close_connection(client);
}

// Points into the client, so it is valid only until the client is destroyed, and its content
// changes when the next address is tried or the connection ends.
netcode_address_t* netcode_client_server_address(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  return &client->server_address;
}

// Reads 0 until the server has accepted the client, so 0 alone does not show that a slot is held.
int netcode_client_index(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  return client->slot_index;
}

int netcode_client_max_clients(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  return client->slot_count;
}

std::uint16_t netcode_client_port(netcode_client_t* client) {
  NETCODE_ASSERT(client);
  return client->socket.bound_port();
}
