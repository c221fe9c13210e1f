// The transport's server: the handshake, its slots and their keep-alives and time-outs.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cluster/transport/internal.h"
#include "cluster/transport/wire.h"

using namespace netcode_wire;

namespace {

// Seconds without a send before the update loop gives a slot a keep-alive. Any packet to the slot
// restarts the count, so steady payloads make these keep-alives unnecessary.
constexpr double kSendIntervalS = 0.1;
// Handshake and slot packets for one client are sealed with the same s2c_key. Slot sequences start
// at 0 and these at 2^63, so the two counters do not hand that key the same number twice.
constexpr std::uint64_t kHandshakeSequenceStart = std::uint64_t{1} << 63;
// Both table sizes follow the running slot count: with 2 slots the scans cover 8 pending entries
// and 16 history records. The arrays themselves are allocated once for 600 slots.
constexpr int kPendingPerSlot = 4;
constexpr int kHistoryPerSlot = 8;

// One client's connection. Slots are reused, so the other fields count only while `connected` is
// true; handle_response fills them and release_slot clears what must not reach the next client.
struct slot {
  bool connected = false;
  // Turns true with the first packet accepted from the client on this slot, which shows that it
  // has moved past the handshake. Until then each payload is preceded by a keep-alive.
  bool confirmed = false;
  netcode_address_t address;
  std::uint64_t client_id = 0;
  std::uint8_t user_data[kNetcodeUserDataBytes] = {};
  std::uint8_t c2s_key[kNetcodeKeyBytes] = {};
  std::uint8_t s2c_key[kNetcodeKeyBytes] = {};
  std::int32_t timeout_s = 0;
  double last_heard = 0.0;
  double last_send = 0.0;
  std::uint64_t sequence = 0;
  replay_window window;
  netcode_packet_queue queue;
};

// Keys and time-out taken from an accepted request, kept by source address until the response
// arrives. The entry stays while its slot is connected and is wiped with it.
struct pending_entry {
  bool used = false;
  netcode_address_t address;
  std::uint8_t c2s_key[kNetcodeKeyBytes] = {};
  std::uint8_t s2c_key[kNetcodeKeyBytes] = {};
  std::int32_t timeout_s = 0;
  double written = 0.0;
  std::uint8_t token_mac[kMacBytes] = {};
};

// Remembers which source first presented a token, identified by the token's MAC. The same source
// may repeat its request until the token wins a slot; another source is refused.
struct history_record {
  bool used = false;
  bool won = false;  // the token already took a slot: a replayed request is refused
  std::uint8_t token_mac[kMacBytes] = {};
  netcode_address_t source;
};

}  // namespace

// A client gets in by two datagrams: its request leaves a pending entry and draws a challenge, and
// its response turns that entry into a slot. The tables are scanned only up to sizes derived from
// max_clients, so that count must not change while they hold data; netcode_server_start stops a
// running server first.
struct netcode_server_t {
  netcode_server_config_t config;
  netcode_address_t public_address;
  netcode_socket socket;
  double time = 0.0;
  bool running = false;
  int max_clients = 0;
  std::unique_ptr<slot[]> slots{new slot[kNetcodeMaxClients]};
  std::unique_ptr<pending_entry[]> pending{new pending_entry[kPendingPerSlot * kNetcodeMaxClients]};
  std::unique_ptr<history_record[]> history{
      new history_record[kHistoryPerSlot * kNetcodeMaxClients]};
  int history_next = 0;
  std::uint64_t handshake_sequence = kHandshakeSequenceStart;
  // Both the number sent with a challenge and the one its token is sealed under. It must not
  // repeat under one challenge_key.
  std::uint64_t challenge_number = 0;
  std::uint8_t challenge_key[kNetcodeKeyBytes] = {};
  int connected = 0;
};

namespace {

int find_slot_by_address(netcode_server_t* s, const netcode_address_t& address) {
  for (int i = 0; i < s->max_clients; ++i)
    if (s->slots[i].connected && netcode_address_equal(&s->slots[i].address, &address)) return i;
  return -1;
}

int find_slot_by_client_id(netcode_server_t* s, std::uint64_t client_id) {
  for (int i = 0; i < s->max_clients; ++i)
    if (s->slots[i].connected && s->slots[i].client_id == client_id) return i;
  return -1;
}

int free_slot(netcode_server_t* s) {
  for (int i = 0; i < s->max_clients; ++i)
    if (!s->slots[i].connected) return i;
  return -1;
}

// A negative time-out never lapses. With 5 s and an entry written at 10.0, it is still live at
// 15.0 and lapsed just after.
bool lapsed(const netcode_server_t* s, const pending_entry& e) {
  return e.timeout_s >= 0 && s->time - e.written > static_cast<double>(e.timeout_s);
}

// The source's entry while it is live or held by a slot.
pending_entry* find_pending(netcode_server_t* s, const netcode_address_t& address) {
  int capacity = kPendingPerSlot * s->max_clients;
  for (int i = 0; i < capacity; ++i) {
    pending_entry& e = s->pending[i];
    if (e.used && netcode_address_equal(&e.address, &address)) {
      if (lapsed(s, e) && find_slot_by_address(s, address) < 0) return nullptr;
      return &e;
    }
  }
  return nullptr;
}

void wipe_pending(netcode_server_t* s, const netcode_address_t& address) {
  int capacity = kPendingPerSlot * s->max_clients;
  for (int i = 0; i < capacity; ++i)
    if (s->pending[i].used && netcode_address_equal(&s->pending[i].address, &address)) {
      // Erases the keys first; the assignment then restores the field defaults.
      sodium_memzero(&s->pending[i], sizeof(pending_entry));
      s->pending[i] = pending_entry{};
    }
}

// The source's own entry, else a free or lapsed one not held by a slot; nullptr: no room.
pending_entry* pending_for_write(netcode_server_t* s, const netcode_address_t& address) {
  int capacity = kPendingPerSlot * s->max_clients;
  pending_entry* spare = nullptr;
  for (int i = 0; i < capacity; ++i) {
    pending_entry& e = s->pending[i];
    // The scan goes on after a spare is found, because the source's own entry may come later.
    // Taking the spare early could leave one address with two entries.
    if (e.used && netcode_address_equal(&e.address, &address)) return &e;
    if (!spare && (!e.used || (lapsed(s, e) && find_slot_by_address(s, e.address) < 0))) spare = &e;
  }
  return spare;
}

history_record* find_history(netcode_server_t* s, const std::uint8_t* mac) {
  int capacity = kHistoryPerSlot * s->max_clients;
  for (int i = 0; i < capacity; ++i)
    if (s->history[i].used && sodium_memcmp(s->history[i].token_mac, mac, kMacBytes) == 0)
      return &s->history[i];
  return nullptr;
}

// For sources without a slot: the key comes from the caller and the sequence from the server-wide
// handshake counter.
void send_handshake(netcode_server_t* s, const netcode_address_t& to, packet_type type,
                    std::span<const std::uint8_t> body, const std::uint8_t* s2c_key) {
  std::uint8_t packet[kNetcodeMaxPacketBytes];
  std::size_t bytes =
      write_packet(type, s->handshake_sequence++, body, s->config.protocol_id, s2c_key, packet);
  s->socket.send(to, packet, bytes);
}

// Sends under the slot's own key and sequence, and notes the time so that the next keep-alive is
// put off. The slot must still hold its address and key.
void send_to_slot(netcode_server_t* s, int index, packet_type type,
                  std::span<const std::uint8_t> body) {
  slot& c = s->slots[index];
  std::uint8_t packet[kNetcodeMaxPacketBytes];
  std::size_t bytes =
      write_packet(type, c.sequence++, body, s->config.protocol_id, c.s2c_key, packet);
  s->socket.send(c.address, packet, bytes);
  c.last_send = s->time;
}

void send_keep_alive(netcode_server_t* s, int index) {
  std::uint8_t body[kKeepAliveBodyBytes];
  // The body tells the client its slot index and the slot count, four bytes each.
  put_u32(body, static_cast<std::uint32_t>(index));
  put_u32(body + 4, static_cast<std::uint32_t>(s->max_clients));
  send_to_slot(s, index, kKeepAlive, body);
}

void release_slot(netcode_server_t* s, int index) {
  slot& c = s->slots[index];
  // Must come before the address is cleared, since it finds the entries by that address. With the
  // entry gone, a late copy of the old response finds nothing to reopen the slot with.
  wipe_pending(s, c.address);
  c.queue.clear();
  c.window.reset();
  sodium_memzero(c.c2s_key, sizeof c.c2s_key);
  sodium_memzero(c.s2c_key, sizeof c.s2c_key);
  c.connected = false;
  c.confirmed = false;
  c.address = netcode_address_t{};
  c.client_id = 0;
  c.sequence = 0;
  --s->connected;
  // Called last, when the slot is already free and the count lowered. A callback that asks for the
  // client id here gets 0, so it has to know the client by its index.
  if (s->config.connect_disconnect_callback)
    s->config.connect_disconnect_callback(s->config.callback_context, index, 0);
}

void handle_request(netcode_server_t* s, const netcode_address_t& from,
                    std::span<const std::uint8_t> data) {
  auto request = read_request(data, s->config.protocol_id);
  if (!request) return;
  // Token expiry is judged by the wall clock, not by the server's own time; a token that expires
  // this very second is refused.
  if (request->expiry <= netcode_wall_clock()) return;
  std::uint8_t plain[kPrivateSealedBytes];
  // The private part is opened in a copy, so the sealed bytes stay intact and their trailing MAC
  // can identify the token below.
  std::memcpy(plain, request->sealed_private, kPrivateSealedBytes);
  const std::uint8_t* mac = request->sealed_private + kPrivateSealedBytes - kMacBytes;
  if (!open_private_part(plain, s->config.protocol_id, request->expiry, request->nonce,
                         s->config.private_key))
    return;
  auto part = read_private_part(std::span<const std::uint8_t>(plain, kPrivatePlainBytes));
  sodium_memzero(plain, sizeof plain);
  if (!part) return;
  bool names_us = false;
  for (int i = 0; i < part->servers.count; ++i)
    if (netcode_address_equal(&part->servers.addresses[i], &s->public_address)) names_us = true;
  if (!names_us) return;
  // A source or client id that already holds a slot gets no answer, so a repeated request cannot
  // disturb a live connection.
  if (find_slot_by_address(s, from) >= 0 || find_slot_by_client_id(s, part->client_id) >= 0) return;
  if (history_record* seen = find_history(s, mac)) {
    if (seen->won || !netcode_address_equal(&seen->source, &from)) return;
  } else {
    // The records form a ring: with 2 slots, index 15 is followed by 0, and a new token overwrites
    // the oldest record.
    history_record& record = s->history[s->history_next];
    s->history_next = (s->history_next + 1) % (kHistoryPerSlot * s->max_clients);
    record.used = true;
    record.won = false;
    std::memcpy(record.token_mac, mac, kMacBytes);
    record.source = from;
  }
  // Checked after the token is recorded, but a denial does not mark it as won: the same source may
  // try it again once a slot is free.
  if (free_slot(s) < 0) {
    send_handshake(s, from, kDenied, {}, part->s2c_key);
    return;
  }
  pending_entry* entry = pending_for_write(s, from);
  if (!entry) return;
  entry->used = true;
  entry->address = from;
  std::memcpy(entry->c2s_key, part->c2s_key, kNetcodeKeyBytes);
  std::memcpy(entry->s2c_key, part->s2c_key, kNetcodeKeyBytes);
  entry->timeout_s = part->timeout_s;
  entry->written = s->time;
  std::memcpy(entry->token_mac, mac, kMacBytes);

  std::uint8_t body[kChallengeBodyBytes];
  // A repeated request gets a new number too, so no two challenges are sealed alike. The number
  // travels in clear ahead of the token because the response must bring it back to open it.
  std::uint64_t number = s->challenge_number++;
  put_u64(body, number);
  write_challenge_token(part->client_id, part->user_data, body + 8);
  seal_challenge_token(body + 8, number, s->challenge_key);
  send_handshake(s, from, kChallenge, body, part->s2c_key);
  sodium_memzero(&*part, sizeof(private_part));
}

void handle_response(netcode_server_t* s, const netcode_address_t& from, pending_entry& entry,
                     std::span<std::uint8_t> data) {
  // No replay window yet: it belongs to a slot, and this source has none.
  auto packet = read_packet(data, 1u << kResponse, s->config.protocol_id, entry.c2s_key, nullptr);
  if (!packet) return;
  std::uint64_t number = get_u64(packet->body.data());
  std::uint8_t token[kChallengeSealedBytes];
  std::memcpy(token, packet->body.data() + 8, kChallengeSealedBytes);
  if (!open_challenge_token(token, number, s->challenge_key)) return;
  std::uint64_t client_id = get_u64(token);
  // The id may have taken a slot since the challenge was sent, for example from another address.
  if (find_slot_by_client_id(s, client_id) >= 0) return;
  int index = free_slot(s);
  if (index < 0) {
    send_handshake(s, from, kDenied, {}, entry.s2c_key);
    return;
  }
  slot& c = s->slots[index];
  c.connected = true;
  c.confirmed = false;
  c.address = from;
  c.client_id = client_id;
  std::memcpy(c.user_data, token + 8, kNetcodeUserDataBytes);
  // The keys are copied, so the slot does not depend on the pending entry afterwards.
  std::memcpy(c.c2s_key, entry.c2s_key, kNetcodeKeyBytes);
  std::memcpy(c.s2c_key, entry.s2c_key, kNetcodeKeyBytes);
  c.timeout_s = entry.timeout_s;
  c.last_heard = s->time;
  c.sequence = 0;
  c.window.reset();
  // From here handle_request refuses this token even from its own source, as long as the record is
  // kept. A client that loses its slot then needs a new token.
  if (history_record* record = find_history(s, entry.token_mac)) record->won = true;
  ++s->connected;
  // Tells the client that it is in and sets last_send, so the loop in the same update does not
  // send a second one.
  send_keep_alive(s, index);
  if (s->config.connect_disconnect_callback)
    s->config.connect_disconnect_callback(s->config.callback_context, index, 1);
}

void handle_slot_packet(netcode_server_t* s, int index, std::span<std::uint8_t> data) {
  slot& c = s->slots[index];
  // The slot's window is passed in to catch replayed packets. A response is not among the accepted
  // types, so a repeated one does not count as a sign of life.
  auto packet = read_packet(data, 1u << kKeepAlive | 1u << kPayload | 1u << kDisconnect,
                            s->config.protocol_id, c.c2s_key, &c.window);
  if (!packet) return;
  if (packet->type == kDisconnect) {
    release_slot(s, index);
    return;
  }
  c.last_heard = s->time;
  c.confirmed = true;
  if (packet->type == kPayload)
    c.queue.push(packet->body.data(), static_cast<int>(packet->body.size()), packet->sequence);
}

void handle_datagram(netcode_server_t* s, const netcode_address_t& from, std::uint8_t* data,
                     int bytes) {
  if (bytes <= 0) return;
  auto view = std::span<std::uint8_t>(data, static_cast<std::size_t>(bytes));
  // Tested before the address lookup, because a request is opened with the server's private key
  // and not with a connection's.
  if (data[0] == kRequest) {
    handle_request(s, from, view);
    return;
  }
  int index = find_slot_by_address(s, from);
  if (index >= 0) {
    handle_slot_packet(s, index, view);
    return;
  }
  if (pending_entry* entry = find_pending(s, from)) handle_response(s, from, *entry, view);
}

// A stopped server has max_clients 0, so every index fails here. netcode_server_client_connected
// answers 0 instead.
void check_slot_index(netcode_server_t* s, int index) {
  NETCODE_ASSERT(index >= 0);
  NETCODE_ASSERT(index < s->max_clients);
}

}  // namespace

void netcode_default_server_config(netcode_server_config_t* config) {
  NETCODE_ASSERT(config);
  *config = netcode_server_config_t{};
}

netcode_server_t* netcode_server_create(const char* server_address,
                                        const netcode_server_config_t* config, double time) {
  NETCODE_ASSERT(netcode_initialized());
  NETCODE_ASSERT(server_address);
  NETCODE_ASSERT(config);
  netcode_address_t address;
  if (netcode_parse_address(server_address, &address) != kNetcodeOk) {
    netcode_printf(kNetcodeLogError, "error: failed to parse server address\n");
    return nullptr;
  }
  auto* server = new netcode_server_t;
  // The configuration is copied, but callback_context stays the caller's and must outlive its use
  // by the callback.
  server->config = *config;
  server->public_address = address;
  server->time = time;
  if (!server->socket.open(address)) {
    delete server;
    return nullptr;
  }
  // With port 0 the system picks the port. It is put into the public address because
  // handle_request compares tokens with that record.
  if (address.port == 0) server->public_address.port = server->socket.bound_port();
  return server;
}

void netcode_server_destroy(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  netcode_server_stop(server);
  sodium_memzero(server->config.private_key, sizeof server->config.private_key);
  delete server;
}

netcode_address_t* netcode_server_address(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  return &server->public_address;
}

void netcode_server_start(netcode_server_t* server, int max_clients) {
  NETCODE_ASSERT(server);
  NETCODE_ASSERT(max_clients >= 1);
  NETCODE_ASSERT(max_clients <= kNetcodeMaxClients);
  if (server->running) netcode_server_stop(server);
  server->max_clients = max_clients;
  server->running = true;
  server->handshake_sequence = kHandshakeSequenceStart;
  server->challenge_number = 0;
  // The challenge number restarts at 0, so each start needs a new key. It also makes challenges
  // from an earlier run useless.
  netcode_random_bytes(server->challenge_key, kNetcodeKeyBytes);
}

void netcode_server_stop(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  if (!server->running) return;
  // Needs max_clients and the slots' keys, so it runs before anything is reset. The callback is
  // called for each client that was still connected.
  netcode_server_disconnect_all_clients(server);
  int pending = kPendingPerSlot * server->max_clients;
  for (int i = 0; i < pending; ++i) server->pending[i] = pending_entry{};
  int history = kHistoryPerSlot * server->max_clients;
  for (int i = 0; i < history; ++i) server->history[i] = history_record{};
  server->history_next = 0;
  sodium_memzero(server->challenge_key, sizeof server->challenge_key);
  server->running = false;
  server->max_clients = 0;
}

int netcode_server_running(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  return server->running ? 1 : 0;
}

int netcode_server_max_clients(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  return server->max_clients;
}

void netcode_server_update(netcode_server_t* server, double time) {
  NETCODE_ASSERT(server);
  server->time = time;
  // One byte more than the largest packet: an oversized datagram then shows up as 1226 bytes and
  // is dropped, instead of passing as a full one cut to 1225.
  std::uint8_t buffer[kNetcodeMaxPacketBytes + 1];
  netcode_address_t from;
  int bytes;
  while ((bytes = server->socket.receive(from, buffer, sizeof buffer)) >= 0) {
    // A stopped server still empties its socket, so old datagrams do not wait for the next start.
    if (!server->running || bytes > kNetcodeMaxPacketBytes) continue;
    handle_datagram(server, from, buffer, bytes);
  }
  for (int i = 0; i < server->max_clients; ++i) {
    slot& c = server->slots[i];
    if (c.connected && time - c.last_send >= kSendIntervalS) send_keep_alive(server, i);
  }
  for (int i = 0; i < server->max_clients; ++i) {
    slot& c = server->slots[i];
    // Runs after the receive loop, so packets that were already waiting count as heard. Last heard
    // at 10.0 with 5 s, the slot goes at 15.0 exactly. A negative time-out never ends it, and the
    // client is not told.
    if (c.connected && c.timeout_s >= 0 && c.last_heard + static_cast<double>(c.timeout_s) <= time)
      release_slot(server, i);
  }
}

int netcode_server_client_connected(netcode_server_t* server, int client_index) {
  NETCODE_ASSERT(server);
  if (client_index < 0 || client_index >= server->max_clients) return 0;
  return server->slots[client_index].connected ? 1 : 0;
}

std::uint64_t netcode_server_client_id(netcode_server_t* server, int client_index) {
  NETCODE_ASSERT(server);
  check_slot_index(server, client_index);
  return server->slots[client_index].client_id;
}

void netcode_server_disconnect_client(netcode_server_t* server, int client_index) {
  NETCODE_ASSERT(server);
  check_slot_index(server, client_index);
  if (!server->slots[client_index].connected) return;
  // Datagrams can get lost, so the notice is repeated. It must go out before release_slot clears
  // the address and key.
  for (int i = 0; i < kNetcodeDisconnectPackets; ++i)
    send_to_slot(server, client_index, kDisconnect, {});
  release_slot(server, client_index);
}

void netcode_server_disconnect_all_clients(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  for (int i = 0; i < server->max_clients; ++i) netcode_server_disconnect_client(server, i);
}

void netcode_server_send_packet(netcode_server_t* server, int client_index,
                                const std::uint8_t* data, int bytes) {
  NETCODE_ASSERT(server);
  NETCODE_ASSERT(data);
  NETCODE_ASSERT(bytes > 0);
  NETCODE_ASSERT(bytes <= kNetcodeMaxPayloadBytes);
  check_slot_index(server, client_index);
  if (!server->slots[client_index].connected) return;
  // The client may still wait for its first keep-alive: one goes ahead of every payload.
  if (!server->slots[client_index].confirmed) send_keep_alive(server, client_index);
  send_to_slot(server, client_index, kPayload,
               std::span<const std::uint8_t>(data, static_cast<std::size_t>(bytes)));
}

std::uint8_t* netcode_server_receive_packet(netcode_server_t* server, int client_index, int* bytes,
                                            std::uint64_t* sequence) {
  NETCODE_ASSERT(server);
  NETCODE_ASSERT(bytes);
  check_slot_index(server, client_index);
  // The caller owns the result and returns it through netcode_server_free_packet. Payloads still
  // unread when the slot is released are dropped with its queue.
  return server->slots[client_index].queue.pop(bytes, sequence);
}

void netcode_server_free_packet(netcode_server_t* server, void* packet) {
  NETCODE_ASSERT(server);
  std::free(packet);
}

int netcode_server_num_connected_clients(netcode_server_t* server) {
  NETCODE_ASSERT(server);
  return server->connected;
}

netcode_address_t* netcode_server_client_address(netcode_server_t* server, int client_index) {
  NETCODE_ASSERT(server);
  check_slot_index(server, client_index);
  // Points into the slot itself, so the record changes when the slot is released or reused. Copy
  // it to keep it.
  return &server->slots[client_index].address;
}
