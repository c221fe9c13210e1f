// Fuzz target: the attribute walk and the readers of a received packet, and the Access-reply
// callback that reads every attribute the gateway uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "radius/gateway.h"
#include "radius/radius_internal.h"

namespace {
void no_log(int, const std::string&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_log_sink(no_log);
  if (size > kRadiusPacketBytes) return 0;
  radius_packet packet{};
  std::memcpy(packet.data(), data, size);
  // The length field is what the walk trusts; reception has made it equal to the datagram.
  if (size >= kRadiusHeaderBytes) set_packet_length(packet, static_cast<std::uint16_t>(size));
  const bool well_formed = radius_attributes_well_formed(packet);

  const std::uint8_t* attr = nullptr;
  for (std::uint8_t type : {kAttrUserName, kAttrFramedIpAddress, kAttrSessionTimeout,
                            kAttrMessageAuthenticator, kAttrAcctInterimInterval}) {
    for (int index = 0; radius_find_attr(packet, &attr, type, 0, 0, index) == 0; ++index) {
      if (attr < packet.data() + kRadiusHeaderBytes || attr[1] < 2 ||
          attr + attr[1] > packet.data() + size)
        std::abort();  // a found attribute lies inside the datagram
    }
  }
  const std::uint8_t vendor_types[][2] = {{0, kMikrotikRateLimit},
                                          {0, kMikrotikQuotaLow},
                                          {0, kMikrotikQuotaHigh},
                                          {1, kWisprMaxUp},
                                          {1, kWisprMaxDown}};
  for (const auto& v : vendor_types) {
    const std::uint32_t vendor = v[0] ? kVendorWispr : kVendorMikrotik;
    if (radius_find_attr(packet, &attr, kAttrVendorSpecific, vendor, v[1], 0) == 0 &&
        (attr[1] < 2 || attr + attr[1] > packet.data() + size))
      std::abort();
  }

  if (!well_formed || size < kRadiusHeaderBytes) return 0;
  radius_wait* w = nullptr;
  {
    std::lock_guard lock(radius_wait_mutex);
    w = radius_wait_add(packet[1]);
  }
  on_radius_auth_reply(nullptr, &packet, packet, 0);
  std::lock_guard lock(radius_wait_mutex);
  if (w->rate_limit.size() > kRadiusAttrValueMaxBytes) std::abort();
  if (w->interim_interval != 0 && w->interim_interval < 60) std::abort();
  if (w->session_timeout > 0x7fffffffu) std::abort();
  radius_wait_remove(w);
  return 0;
}
