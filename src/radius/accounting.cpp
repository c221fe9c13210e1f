// The gateway's requests: Accounting-On, Start, Interim-Update, Stop, and the Access-Request of
// a portal login.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "clients/client_table.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/strutil.h"
#include "radius/gateway.h"
#include "radius/radius_internal.h"

// The gateway's own identity as the requests report it; the functions below read it without a
// lock.
radius_nas g_radius_nas;

namespace {

constexpr const char* kProbeNasId = "TEST";

// What a request needs of a client record, copied under the table's lock.
struct session_values {
  std::string session_id;
  std::string user;
  std::string mac;
  std::uint32_t address = 0;  // network order
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint32_t session_time = 0;
};

std::uint32_t address_of(std::string_view text) {
  const auto host_order = parse_ipv4(text);
  return host_order ? htonl(*host_order) : 0;
}

session_values values_of(const client_record& record) {
  // Copies the values at one moment, so octets and session time belong together, and releases the
  // lock before the packet is built and sent.
  std::lock_guard lock(client_table_mutex);
  session_values v;
  v.session_id = record.acct_session_id;
  v.user = record.user;
  v.mac = record.mac;
  v.address = address_of(record.address);
  v.upload = record.upload_total;
  v.download = record.download_total;
  // A negative time counts as 0; cast directly, -1 would be reported as 4294967295 seconds.
  v.session_time = static_cast<std::uint32_t>(std::max<std::int32_t>(record.session_time, 0));
  return v;
}

// Narrowing alone would wrap: 65537 bytes would become a length of 1 and pass as valid. Clipped to
// 65535, the text stays too long for an attribute.
std::uint16_t clipped_length(std::string_view text) {
  // A longer text is refused by radius_add_attr ("Data too long!"), never cut.
  return static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
}

void add_text(radius_packet& packet, std::uint8_t type, std::string_view text) {
  if (text.empty()) return;  // an empty text would read as a 4-byte integer
  radius_add_attr(g_radius, packet, type, 0, 0, 0, text.data(), clipped_length(text));
}

void add_int(radius_packet& packet, std::uint8_t type, std::uint32_t value) {
  radius_add_attr(g_radius, packet, type, 0, 0, value, nullptr, 0);
}

// An address already in network order, as 4 bytes.
void add_address(radius_packet& packet, std::uint8_t type, std::uint32_t address) {
  radius_add_attr(g_radius, packet, type, 0, 0, 0, &address, 4);
}

void add_client_address(radius_packet& packet, std::uint32_t address) {
  // The same address goes in twice: as four raw bytes, already in network order, and as a number
  // in the vendor attribute, where ntohl brings it to host order first.
  add_address(packet, kAttrFramedIpAddress, address);
  radius_add_attr(g_radius, packet, kAttrVendorSpecific, kVendorMikrotik, kMikrotikHostIp,
                  ntohl(address), nullptr, 0);
}

// The session block; `with_session_id` false starts it at User-Name.
void add_session_block(radius_packet& packet, const session_values& v, bool with_session_id) {
  if (with_session_id) add_text(packet, kAttrAcctSessionId, v.session_id);
  add_text(packet, kAttrUserName, v.user);
  add_text(packet, kAttrCallingStationId, v.mac);
  add_text(packet, kAttrCalledStationId, g_radius_nas.nas_id);
  add_int(packet, kAttrNasPortType, g_radius_nas.nas_port_type);
  add_text(packet, kAttrNasPortId, g_lan_bridge);
  add_address(packet, kAttrNasIpAddress, g_radius_nas.nas_ip);
  add_text(packet, kAttrNasIdentifier, g_radius_nas.nas_id);
  add_client_address(packet, v.address);
  // Each total is split because the octet attributes hold 32 bits: 5000000000 bytes go out as
  // 705032704 octets and 1 gigaword. Upload is the gateway's input, download its output.
  add_int(packet, kAttrAcctInputOctets, static_cast<std::uint32_t>(v.upload));
  add_int(packet, kAttrAcctOutputOctets, static_cast<std::uint32_t>(v.download));
  add_int(packet, kAttrAcctInputGigawords, static_cast<std::uint32_t>(v.upload >> 32));
  add_int(packet, kAttrAcctOutputGigawords, static_cast<std::uint32_t>(v.download >> 32));
  add_int(packet, kAttrAcctSessionTime, v.session_time);
}

// Starts an Accounting-Request; false (logged) when no packet could be started. An
// Accounting-Request's authenticator does not use the random bytes, so `send_anyway` goes on.
bool start_accounting(radius_packet& packet, bool send_anyway = false) {
  // No client means no packet, whatever send_anyway says; the callers rely on this before they use
  // g_radius.
  if (g_radius == nullptr) return false;
  if (radius_default_pack(g_radius, packet, kRadiusAccountingRequest) == 0) return true;
  log_msg(kLogError, kWhereRadius, __LINE__, 0, "radius_default_pack() failed");
  return send_anyway;
}

bool send(radius_packet& packet) { return radius_send_request(g_radius, packet, 0) == 0; }

}  // namespace

void radius_send_acct_on(int probe) {
  radius_packet packet;
  if (!start_accounting(packet)) return;
  add_int(packet, kAttrAcctStatusType, kAcctAccountingOn);
  add_text(packet, kAttrNasIdentifier, probe ? kProbeNasId : g_radius_nas.nas_id);
  add_int(packet, kAttrAcctDelayTime, 0);
  add_address(packet, kAttrNasIpAddress, probe ? 0 : g_radius_nas.nas_ip);
  send(packet);
}

bool radius_send_acct_start(const client_record& record) {
  radius_packet packet;
  if (!start_accounting(packet)) return false;
  add_int(packet, kAttrAcctStatusType, kAcctStart);
  add_session_block(packet, values_of(record), true);
  return send(packet);
}

bool radius_send_acct_interim(const client_record& record) {
  radius_packet packet;
  if (!start_accounting(packet)) return false;
  add_int(packet, kAttrAcctStatusType, kAcctInterimUpdate);
  add_session_block(packet, values_of(record), true);
  return send(packet);
}

bool radius_send_acct_stop(const client_record& record, std::uint32_t cause) {
  radius_packet packet;
  // The hotspot stop's Stops go out even without random bytes.
  if (!start_accounting(packet, cause == kCauseAdminReset)) return false;
  add_int(packet, kAttrAcctStatusType, kAcctStop);
  add_int(packet, kAttrAcctTerminateCause, cause);
  add_session_block(packet, values_of(record), true);
  return send(packet);
}

// Stop with Acct-Session-Id first; false when no packet could be started.
bool radius_send_acct_stop_first_id(const client_record& record, std::uint32_t cause) {
  radius_packet packet;
  if (!start_accounting(packet)) return false;
  // One copy serves both the leading id and the block, so they describe the same session even if
  // the record changes in between. The block then leaves out the id, which would otherwise appear
  // twice.
  const session_values v = values_of(record);
  add_text(packet, kAttrAcctSessionId, v.session_id);
  add_int(packet, kAttrAcctStatusType, kAcctStop);
  add_int(packet, kAttrAcctTerminateCause, cause);
  add_session_block(packet, v, false);
  return send(packet);
}

void radius_send_acct_stop_host(const client_record& record) {
  radius_send_acct_stop_first_id(record, kCauseHostRequest);
}

int radius_send_access_request(std::string_view user, std::string_view password,
                               std::string_view mac, std::string_view address, std::uint8_t& id,
                               std::uintptr_t cookie) {
  if (g_radius == nullptr) return -1;
  // Refused before a packet is built: an attribute's length is one byte, so a longer value could
  // not be encoded.
  if (user.empty() || user.size() > kRadiusAttrValueMaxBytes) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "User name of %zu bytes refused", user.size());
    return -1;
  }
  if (password.size() > kRadiusPasswordMaxBytes) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "Password of %zu bytes refused", password.size());
    return -1;
  }
  radius_packet packet;
  // Unlike the hotspot stop's Stops, a login does not go on without random bytes: the
  // authenticator made of them also hides the password.
  if (radius_default_pack(g_radius, packet, kRadiusAccessRequest) != 0) {
    log_msg(kLogError, kWhereRadius, __LINE__, 0, "radius_default_pack() failed");
    return -1;
  }
  std::string calling(mac);
  // Turns aa:bb:cc:00:11:22 into aa-bb-cc-00-11-22 for Calling-Station-Id; the accounting requests
  // send the record's MAC as it stands.
  std::replace(calling.begin(), calling.end(), ':', '-');
  add_text(packet, kAttrUserName, user);
  // Checked, unlike the other attributes here, because a request that lost its password must not
  // go out.
  if (radius_add_attr(g_radius, packet, kAttrUserPassword, 0, 0, 0, password.data(),
                      static_cast<std::uint16_t>(password.size())) != 0)
    return -1;
  add_text(packet, kAttrNasIdentifier, g_radius_nas.nas_id);
  add_address(packet, kAttrNasIpAddress, g_radius_nas.nas_ip);
  add_int(packet, kAttrNasPortType, g_radius_nas.nas_port_type);
  add_text(packet, kAttrCallingStationId, calling);
  add_text(packet, kAttrCalledStationId, g_radius_nas.nas_id);
  add_text(packet, kAttrNasPortId, g_lan_bridge);
  add_client_address(packet, address_of(address));
  if (radius_send_request(g_radius, packet, cookie) != 0) return -1;
  // The identifier is byte 1 of the header and comes back in the reply, where on_radius_auth_reply
  // uses it to find the pending record. The caller's id is set only on success.
  id = packet[1];
  return 0;
}
