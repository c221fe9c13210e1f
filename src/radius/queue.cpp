// The handle: socket, servers, secret, the 256-slot request queue, its retransmissions, the
// requests kept on disk beyond it, and the flush.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "core/log.h"
#include "radius/radius_internal.h"

// Keeps outstanding requests in 256 slots, where a slot's index is the packet's identifier, and
// links the busy ones by index from longest untouched to latest sent. radius_send_request drops
// what the new request supersedes, lets queue_add_locked number, sign and store it, then sends it.
// radius_retransmit resends accounting requests that are due, expires old Access-Requests and
// brings requests back from disk, where accounting requests other than Interim-Updates go when no
// slot can be had. client.mutex guards slots, list and disk counters; functions ending in _locked
// expect it held, and reply callbacks run after it is released.
radius_client* g_radius = nullptr;

namespace {

// Set by radius_send_request when it turns a request away for a full queue; atomic because that
// happens after client.mutex is released.
std::atomic<int> g_radius_alarm{0};

// Servers are numbered 0 and 1, which is why fail-over flips the number with ^ 1.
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
  // Success means the kernel took the whole datagram, not that it arrived; a lost one is left to
  // the retransmissions.
  return sendto(client.socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

// List operations; the caller holds client.mutex.
void unlink_slot(radius_client& client, int i) {
  radius_queue_slot& s = client.queue[i];
  // -1 means no neighbour, since 0 is a valid slot. A slot at either end moves first or last
  // instead of a neighbour's link.
  if (s.prev >= 0)
    client.queue[s.prev].next = s.next;
  else
    client.first = s.next;
  if (s.next >= 0)
    client.queue[s.next].prev = s.prev;
  else
    client.last = s.prev;
  // The links are gone after this, so a walk that removes slots must read `next` beforehand.
  s.next = s.prev = -1;
}

// The slot must not be on the list: its old links are overwritten, not repaired.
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

using steady = std::chrono::steady_clock;

// 0 stands for anything that is not an Accounting-Request with a readable Acct-Status-Type;
// callers take it as "no session to look at".
std::uint32_t status_of(const radius_packet& packet) {
  std::uint32_t status = 0;
  if (packet[0] != kRadiusAccountingRequest ||
      radius_get_u32(packet, kAttrAcctStatusType, 0, 0, status) != 0)
    return 0;
  return status;
}

// What a later request of the same kind supersedes by: the Acct-Session-Id, for an
// Accounting-On the NAS-Identifier (the run's own, or the reachability probe's).
std::string session_id_of(const radius_packet& packet) {
  std::string id;
  // The result is not checked: without the attribute the id stays empty, and
  // drop_superseded_locked then drops nothing.
  radius_get_text(packet, status_of(packet) == kAcctAccountingOn ? kAttrNasIdentifier
                                                                 : kAttrAcctSessionId,
                  0, 0, id);
  return id;
}

// Sets the packet's Acct-Delay-Time, appending the attribute when it has none.
void set_delay_time(radius_client& client, radius_packet& packet, std::uint32_t seconds) {
  const std::uint8_t* found = nullptr;
  // Overwriting in place keeps a request that is sent many times from growing by one attribute
  // each time.
  if (radius_find_attr(packet, &found, kAttrAcctDelayTime, 0, 0, 0) == 0 && found[1] == 6) {
    const std::uint32_t wire = htonl(seconds);
    // `found` is a const pointer into this same packet, so its offset is used to reach the
    // writable bytes.
    std::memcpy(packet.data() + (found + 2 - packet.data()), &wire, 4);
    return;
  }
  radius_add_attr(&client, packet, kAttrAcctDelayTime, 0, 0, seconds, nullptr, 0);
}

// The first free slot from the next identifier on, other than `skip`; -1 when none is.
int free_slot_locked(const radius_client& client, int skip) {
  for (int k = 0; k < static_cast<int>(kRadiusQueueSlots); ++k) {
    // Starting behind the last identifier given out and wrapping puts off reuse, so a late answer
    // is less likely to meet a new request with its number. With next_id 254 the order is 254,
    // 255, 0, 1.
    const int i = (client.next_id + k) % static_cast<int>(kRadiusQueueSlots);
    if (!client.queue[i].busy && i != skip) return i;
  }
  return -1;
}

int free_slots_locked(const radius_client& client) {
  return static_cast<int>(std::count_if(client.queue.begin(), client.queue.end(),
                                        [](const radius_queue_slot& s) { return !s.busy; }));
}

void remove_slot_locked(radius_client& client, int i) {
  // Packet, status and cookie stay behind in the slot, so they mean something only while busy is
  // set.
  client.queue[i].busy = 0;
  client.queue[i].session_id.clear();
  unlink_slot(client, i);
}

// Gives the packet a free identifier, an Accounting-Request the Acct-Delay-Time since
// `made_at` when that is not 0, fills its authenticators and queues a copy. The caller holds
// client.mutex. Returns the slot, or -1 when every slot (but `skip`) is busy.
int queue_add_locked(radius_client& client, radius_packet& packet, std::uintptr_t cookie,
                     steady::time_point made_at, steady::time_point now, int skip = -1) {
  const int i = free_slot_locked(client, skip);
  if (i < 0) return -1;
  // A reply's identifier thus leads straight to its slot. It has to be set before the digests,
  // which cover it.
  packet[1] = static_cast<std::uint8_t>(i);
  if (packet[0] == kRadiusAccountingRequest) {
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(now - made_at).count();
    // Whole seconds, rounded down: a request sent within its first second carries no added
    // Acct-Delay-Time.
    if (delay > 0) set_delay_time(client, packet, static_cast<std::uint32_t>(delay));
    std::memset(packet.data() + 4, 0, kRadiusAuthenticatorBytes);  // both digests cover zeros
  }
  // The order matters: the Message-Authenticator is computed over the zeroed header field, and the
  // accounting digest then covers the finished Message-Authenticator.
  radius_message_authenticator(client, packet);
  if (packet[0] == kRadiusAccountingRequest) radius_acct_request_auth(client, packet);
  radius_queue_slot& s = client.queue[i];
  // The caller's packet now holds the same identifier and digests, so the caller can send that one
  // directly.
  s.packet = packet;
  s.busy = 1;
  s.cookie = cookie;
  // Counts retransmissions; the first send, which the caller does next, is not included.
  s.sends = 0;
  s.server = client.current_server;
  s.made_at = made_at;
  s.wait = kRadiusAcctFirstWait;
  // Read by radius_retransmit for accounting requests; Access-Requests go by their age from
  // made_at instead.
  s.due = now + s.wait;
  s.status = status_of(packet);
  // Kept beside the packet so that drop_superseded_locked can compare ids without parsing every
  // queued packet.
  s.session_id = s.status != 0 ? session_id_of(packet) : std::string();
  append_slot(client, i);
  // The cast wraps 255 + 1 to 0.
  client.next_id = static_cast<std::uint8_t>(i + 1);
  return i;
}

// A later Interim-Update or the Stop of a session makes its queued Interim-Updates needless; a
// later Accounting-On (a reachability probe every 33 s while the console is open) the earlier
// one of the same NAS-Identifier.
void drop_superseded_locked(radius_client& client, std::uint32_t status,
                            const std::string& session_id) {
  // Otherwise requests without an id would count as one session and drop each other.
  if (session_id.empty()) return;
  // A Start supersedes nothing, and queued Starts and Stops are not superseded by anything.
  const std::uint32_t superseded = status == kAcctAccountingOn ? kAcctAccountingOn
                                   : status == kAcctInterimUpdate || status == kAcctStop
                                       ? kAcctInterimUpdate
                                       : 0;
  if (superseded == 0) return;
  for (int i = client.first; i >= 0;) {
    // Read first, because removing the slot clears its links.
    const int next = client.queue[i].next;
    if (client.queue[i].status == superseded && client.queue[i].session_id == session_id)
      remove_slot_locked(client, i);
    i = next;
  }
}

int oldest_interim_locked(const radius_client& client) {
  // Slots are appended when queued and again when resent, so the first match is the Interim-Update
  // whose last send lies furthest back.
  for (int i = client.first; i >= 0; i = client.queue[i].next)
    if (client.queue[i].status == kAcctInterimUpdate) return i;
  return -1;
}

// Whether to send the request to the other server before this retransmission: after two sends
// to one server, and every second one after that.
bool fail_over_now(const radius_client& client, const radius_queue_slot& s) {
  // Callers test this before they raise `sends`. With kRadiusFailoverSends at 2 it holds at 2, 4,
  // 6 and so on; the >= keeps 0, which is also a multiple, from switching before the first resend.
  return client.server2 != 0 && s.sends >= kRadiusFailoverSends && s.sends % kRadiusFailoverSends == 0;
}

// ---- requests kept on disk ----
// A file holds "RAQ1", the wall-clock second the request was made (8 bytes, host order) and the
// packet's wire bytes.

constexpr char kSpoolMagic[4] = {'R', 'A', 'Q', '1'};
constexpr const char* kSpoolSuffix = ".req";

std::string spool_path(const radius_client& client, std::uint64_t number) {
  char name[32];
  // Padded with zeros so that names have a fixed length: number 42 becomes 0000000000000042.req,
  // the form spool_numbers looks for.
  std::snprintf(name, sizeof name, "%016" PRIu64 "%s", number, kSpoolSuffix);
  return client.spool_dir + "/" + name;
}

// The sequence numbers of the files in the directory, in order.
std::vector<std::uint64_t> spool_numbers(const std::string& dir) {
  std::vector<std::uint64_t> numbers;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened counts as empty.
  if (d == nullptr) return numbers;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // Passes over "." and "..", and any other file whose name does not have this length and
    // suffix.
    if (name.size() != 16 + std::strlen(kSpoolSuffix) || !name.ends_with(kSpoolSuffix)) continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (const char c : name.substr(0, 16)) {
      digits = digits && c >= '0' && c <= '9';
      // Runs on even after a character that is no digit; the value is then discarded. Sixteen
      // digits fit in 64 bits.
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) numbers.push_back(n);
  }
  closedir(d);
  // readdir gives no order. Numbers rise with each file written, so sorting puts the earliest kept
  // request first.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Stores the packet as the caller made it: queue_add_locked found no slot and so left the
// identifier and digests unset. They are filled in when the request is taken up again.
bool spool_write_locked(radius_client& client, const radius_packet& packet,
                        std::chrono::seconds delay) {
  // The number is used up even if the write fails, so the next request does not try the same name
  // again.
  const std::string path = spool_path(client, client.spool_next++);
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the user
  // data in the request to the owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "Cannot keep radius request in %s",
            path.c_str());
    return false;
  }
  // Wall-clock time, because a steady clock's value means nothing after a restart. With a delay of
  // 30 at second 1000, 970 is stored.
  const std::int64_t made = static_cast<std::int64_t>(std::time(nullptr)) - delay.count();
  const auto wire = packet_bytes(packet);
  std::vector<std::uint8_t> bytes(4 + sizeof made + wire.size());
  std::memcpy(bytes.data(), kSpoolMagic, 4);
  std::memcpy(bytes.data() + 4, &made, sizeof made);
  std::memcpy(bytes.data() + 4 + sizeof made, wire.data(), wire.size());
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Saved because close() and unlink() may change errno before it is logged.
  const int error = errno;
  close(fd);
  // A short write, as on a full disk, fails too, and the partial file is removed so that it is not
  // taken up later.
  if (!written) {
    log_msg(kLogError, kWhereRadius, __LINE__, error, "Cannot keep radius request in %s",
            path.c_str());
    unlink(path.c_str());
    return false;
  }
  ++client.spooled;
  return true;
}

// Reads one kept request; false (the file is useless) when it is not one.
bool spool_read(const std::string& path, radius_packet& packet, std::int64_t& made) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint8_t, 12 + kRadiusPacketBytes + 1> buffer{};
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  close(fd);
  // The cast keeps the comparison signed, so a read error's -1 counts as too short and not as a
  // huge size.
  if (n < static_cast<ssize_t>(12 + kRadiusHeaderBytes) ||
      std::memcmp(buffer.data(), kSpoolMagic, 4) != 0)
    return false;
  std::memcpy(&made, buffer.data() + 4, sizeof made);
  packet.fill(0);
  std::memcpy(packet.data(), buffer.data() + 12, static_cast<std::size_t>(n) - 12);
  // The packet's own length must equal the bytes behind the 12-byte head, so a file that was cut
  // off is refused.
  return packet[0] == kRadiusAccountingRequest &&
         radius_packet_length(packet) == static_cast<std::size_t>(n) - 12 &&
         radius_attributes_well_formed(packet);
}

// Brings kept requests back into the queue while it has more than the reserve free, and sends
// them. Returns the datagrams sent.
int spool_take_up_locked(radius_client& client, steady::time_point now) {
  // The counter spares a directory scan on each retransmission pass when nothing is kept.
  if (client.spooled == 0 || client.spool_dir.empty()) return 0;
  // The reserve stays free for new requests. With 10 slots free and a reserve of 4, at most 6
  // files would come back in one call.
  int room = free_slots_locked(client) - kRadiusSpoolReserve;
  if (room <= 0) return 0;
  const std::vector<std::uint64_t> numbers = spool_numbers(client.spool_dir);
  // Counted anew from the directory, in case files have come or gone since.
  client.spooled = numbers.size();
  int sent = 0;
  for (const std::uint64_t number : numbers) {
    if (room <= 0) break;
    const std::string path = spool_path(client, number);
    radius_packet packet;
    std::int64_t made = 0;
    if (spool_read(path, packet, made)) {
      // A wall clock set back since the file was written would give a negative age; that counts as
      // 0.
      const auto waited = std::max<std::int64_t>(0, std::time(nullptr) - made);
      // Moving made_at back by the age makes queue_add_locked report it: a request written 100
      // seconds ago goes out with Acct-Delay-Time 100.
      const int slot = queue_add_locked(client, packet, 0, now - std::chrono::seconds(waited), now);
      // Leaves before the unlink, so the file stays for a later call.
      if (slot < 0) break;
      // A failed send is just not counted: the request is queued and will be resent when due.
      if (send_to_server(client, packet, client.queue[slot].server)) ++sent;
      --room;
    } else {
      log_msg(kLogError, kWhereRadius, __LINE__, 0, "Dropped unreadable kept radius request %s",
              path.c_str());
    }
    // Reached once the request is in the queue or the file has proved unreadable.
    unlink(path.c_str());
    --client.spooled;
  }
  return sent;
}

}  // namespace

// ---- the internal queue operations (callers hold client->mutex) ----

int radius_queue_take(radius_client* client, int id, radius_packet& out_packet,
                      std::uintptr_t& out_cookie) {
  // The cast keeps the index within the 256 slots whatever `id` holds.
  radius_queue_slot& s = client->queue[static_cast<std::uint8_t>(id)];
  // Also the case for a second answer to the same request, as the first has already emptied the
  // slot.
  if (!s.busy) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "No such id in radius queue: %d!", id);
    return -1;
  }
  // Copied out because the slot may be reused as soon as the mutex is released, while the caller
  // still needs the request for its callback.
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
  // The packet is not touched: it keeps its identifier and digests and just moves to the end of
  // the list with one more send counted.
  ++s.sends;
  unlink_slot(*client, static_cast<std::uint8_t>(id));
  append_slot(*client, static_cast<std::uint8_t>(id));
  return 0;
}

// ---- the handle ----

int radius_create(radius_client** out, in_addr_t listen_addr, std::uint16_t listen_port) {
  // Takes the random stream, the socket and the port in that order. Each failure releases what was
  // taken before and leaves *out unset.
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

// Null is accepted. Otherwise no other thread may still be using the handle, since the mutex goes
// with it.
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
  // Port 0 selects the default, for accounting as well.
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
  // New requests start with the first server; those already queued keep their own server number.
  client->current_server = 0;
  return 0;
}

// The callback runs without client.mutex, so it may call the queue functions. It gets a null reply
// when an Access-Request has expired.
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

// 0 means the request is queued or kept on disk, even if this first send failed; -1 means it was
// not accepted and nothing will be sent later.
int radius_send_request(radius_client* client, radius_packet& packet, std::uintptr_t cookie) {
  if (client == nullptr) return -1;
  // Adds a Message-Authenticator of 16 zeros when the caller gave none. queue_add_locked computes
  // its value, which is possible only once the identifier is known.
  if (packet[0] == kRadiusAccessRequest) {
    const std::uint8_t* found = nullptr;
    if (radius_find_attr(packet, &found, kAttrMessageAuthenticator, 0, 0, 0) != 0)
      radius_add_attr(client, packet, kAttrMessageAuthenticator, 0, 0, 0, nullptr,
                      kMessageAuthenticatorBytes);
  }
  const std::uint32_t status = status_of(packet);
  std::unique_lock lock(client->mutex);
  const auto now = steady::now();
  // Done before a slot is sought, so that one freed here can serve this request.
  drop_superseded_locked(*client, status, status != 0 ? session_id_of(packet) : std::string());
  int slot = queue_add_locked(*client, packet, cookie, now, now);
  // Access-Requests, whose status is 0, and Interim-Updates are not given this treatment and fall
  // through to the refusal below.
  if (slot < 0 && status != 0 && status != kAcctInterimUpdate) {
    // A Start or Stop is never lost to keep an Interim-Update.
    const int interim = oldest_interim_locked(*client);
    if (interim >= 0) {
      remove_slot_locked(*client, interim);
      // Finds the slot just freed, since the mutex has been held throughout.
      slot = queue_add_locked(*client, packet, cookie, now, now);
    } else if (!client->spool_dir.empty()) {
      const bool kept = spool_write_locked(*client, packet, std::chrono::seconds(0));
      // Copied while the mutex is held, for the log line after it is released.
      const std::size_t spooled = client->spooled;
      lock.unlock();
      if (!kept) return -1;
      log_msg(kLogWarning, kWhereRadius, __LINE__, 0,
              "radius queue is full: request kept on disk (%zu waiting there)", spooled);
      return 0;
    }
  }
  if (slot < 0) {
    const int id = client->next_id;
    lock.unlock();
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "radius queue is full! id = %d", id);
    radius_alarm_set(1);
    return -1;
  }
  // Queued first and then sent, since the answer may come at once and has to find its slot.
  if (!send_to_server(*client, packet, client->queue[slot].server)) {
    // Taken at once, because unlocking and logging may change errno.
    const int error = errno;
    lock.unlock();
    // Queued all the same: the retransmissions send it.
    log_msg(kLogError, kWhereRadius, __LINE__, error, "sendto() failed!");
  }
  return 0;
}

// Sends the stored bytes again with the same identifier and authenticator, so an answer to either
// datagram fits the request.
int radius_resend(radius_client* client, std::uint8_t id, std::uintptr_t cookie) {
  std::unique_lock lock(client->mutex);
  radius_queue_slot& s = client->queue[id];
  // The slot may by now hold another request under the same identifier; the cookie tells them
  // apart.
  if (!s.busy || s.packet[0] != kRadiusAccessRequest || s.cookie != cookie) return -1;
  if (fail_over_now(*client, s)) s.server ^= 1;
  ++s.sends;
  if (!send_to_server(*client, s.packet, s.server)) {
    const int error = errno;
    lock.unlock();
    log_msg(kLogError, kWhereRadius, __LINE__, error, "sendto() failed!");
    return -1;
  }
  return 0;
}

// Frees the slot without calling back. If it is already free or belongs to another request,
// nothing happens.
void radius_cancel(radius_client* client, std::uint8_t id, std::uintptr_t cookie) {
  std::lock_guard lock(client->mutex);
  const radius_queue_slot& s = client->queue[id];
  if (s.busy && s.packet[0] == kRadiusAccessRequest && s.cookie == cookie)
    remove_slot_locked(*client, id);
}

int radius_retransmit(radius_client* client, steady::time_point now) {
  // Copies, so that the callbacks can run after the mutex is released.
  std::vector<std::pair<radius_packet, std::uintptr_t>> expired;
  int sent = 0;
  int failed = 0;
  int error = 0;
  {
    std::lock_guard lock(client->mutex);
    // The slots in their order now: those sent again move to the end of the list.
    std::vector<int> order;
    // Slots freed during the loop have already been visited, so a request moved into one of them
    // is not handled twice in a pass.
    for (int i = client->first; i >= 0; i = client->queue[i].next) order.push_back(i);
    for (const int i : order) {
      radius_queue_slot& s = client->queue[i];
      // Access-Requests are not resent here, which is radius_resend's task; they are removed once
      // they reach their lifetime.
      if (s.packet[0] != kRadiusAccountingRequest) {
        if (now - s.made_at >= kRadiusAccessLifetime) {
          expired.emplace_back(s.packet, s.cookie);
          remove_slot_locked(*client, i);
        }
        continue;
      }
      if (s.due > now) continue;
      // Worked out before queue_add_locked and carried over below, because a new slot starts with
      // no sends, the first wait and the current server.
      const int sends = s.sends + 1;
      const int server = fail_over_now(*client, s) ? s.server ^ 1 : s.server;
      // Doubles each time up to the limit: starting at 5 seconds with a limit of 60, the waits
      // would be 5, 10, 20, 40, 60, 60.
      const auto wait = std::min(s.wait * 2, kRadiusAcctLongestWait);
      // A new Acct-Delay-Time makes it a new request: another identifier and authenticator.
      radius_packet packet = s.packet;
      // The old slot is still held at this point, so the request is not lost when no other is
      // free. Passing made_at on makes the delay the request's whole age, not the time since its
      // last send.
      int to = queue_add_locked(*client, packet, s.cookie, s.made_at, now, i);
      if (to >= 0) {
        remove_slot_locked(*client, i);
      } else {
        to = i;  // no other slot free: the same request again, unchanged
        unlink_slot(*client, i);
        append_slot(*client, i);
      }
      radius_queue_slot& t = client->queue[to];
      t.sends = sends;
      t.server = server;
      t.wait = wait;
      // Set even if the send below fails, so an unreachable network is tried again at the same
      // growing intervals.
      t.due = now + wait;
      if (send_to_server(*client, t.packet, server)) {
        ++sent;
      } else {
        ++failed;
        error = errno;
      }
    }
    // Comes after the resends, so requests already in the queue get their slots before those on
    // disk.
    sent += spool_take_up_locked(*client, now);
  }
  if (failed > 0)
    log_msg(kLogError, kWhereRadius, __LINE__, error, "radius resend: %d sendto() failed!",
            failed);
  // The null reply tells the callback that no answer came in time.
  for (const auto& [request, cookie] : expired)
    if (client->auth_reply_cb != nullptr) client->auth_reply_cb(client, nullptr, request, cookie);
  return sent;
}

int radius_set_spool_dir(radius_client* client, const std::string& dir) {
  // A directory left from an earlier run is fine; the checks below apply to it as well.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_msg(kLogError, kWhereRadius, __LINE__, errno, "Cannot make %s", dir.c_str());
    return -1;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test. The mask 022 is
  // write permission for group and others: mode 0755 passes, 0775 does not.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0,
            "%s is not a directory only this user may write: radius requests are not kept there",
            dir.c_str());
    return -1;
  }
  const std::vector<std::uint64_t> numbers = spool_numbers(dir);
  std::lock_guard lock(client->mutex);
  client->spool_dir = dir;
  client->spooled = numbers.size();
  // Numbering goes on behind the highest file, so new requests sort after the old ones: if the
  // last is 41, the next is 42.
  client->spool_next = numbers.empty() ? 0 : numbers.back() + 1;
  return 0;
}

std::size_t radius_queued(radius_client* client) {
  std::lock_guard lock(client->mutex);
  return kRadiusQueueSlots - static_cast<std::size_t>(free_slots_locked(*client));
}

std::size_t radius_spooled(radius_client* client) {
  std::lock_guard lock(client->mutex);
  return client->spooled;
}

void radius_set_clock(radius_client* client, steady::time_point (*clock)()) {
  client->clock = clock;
}

// Works on the head of the list without pausing between sends: each pass resends it and moves it
// to the end. It stops when the queue is empty, a send fails, or a request out of sends has been
// handed to its callback.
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
      // Saved before the requeue, which may log and change errno.
      const int error = errno;
      // Done whether or not the send worked, so failed sends count towards the limit too.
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
    // Released before the callback, which may itself send or cancel requests and would otherwise
    // block on this mutex.
    lock.unlock();
    if (request[0] == kRadiusAccountingRequest && client->acct_reply_cb != nullptr)
      return client->acct_reply_cb(client, nullptr, request, cookie);
    // Without a matching callback the request is dropped, having left the queue already, and the
    // loop goes on with the next head.
    if (request[0] == kRadiusAccessRequest && client->auth_reply_cb != nullptr)
      return client->auth_reply_cb(client, nullptr, request, cookie);
  }
}
