#include "clients/lan_sizing.h"

#include <string>

#include "clients/client_table.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/uci.h"

namespace {

// The platform's own network init script: the shipped firmware has no "service" wrapper.
const char* const kNetworkRestart = "/etc/init.d/network restart";
const char* const kOdhcpdRestart = "/etc/init.d/odhcpd restart";

struct lan_size {
  const char* limit;
  const char* start;
  const char* netmask;  // nullptr: left as it is, and the network is not restarted
  int last_index;       // addresses 10.200.0.0 + 1 .. + last_index
  bool fast_roaming;
};

bool set(const char* path, const char* value) {
  int changed = 0;
  uci_set_if_changed(path, value, changed);
  return changed == 1;
}

void restart_network() {
  uci_commit("");
  execute_command(kNetworkRestart);
  log_msg(kLogInfo, kTagInfo, 0, 0, "service network restart");
}

class registrar {
 public:
  void add(const std::string& address) {
    std::string c = strfmt("%#x", class_tag_++);
    std::string m = strfmt("%#x", mark_tag_++);
    client_table_add(address, c, m, c, m);
  }

 private:
  int class_tag_ = kFirstClassTag;
  int mark_tag_ = kFirstMarkTag;
};

}  // namespace

lan_sizing_result lan_sizing_and_preregister(double total_mem_mb,
                                             const std::function<void()>& enable_fast_roaming) {
  static const lan_size kSmall{"150", "100", "255.255.255.0", 0, false};
  static const lan_size kMedium{"1022", "3232246785", "255.255.252.0", 1022, true};
  static const lan_size kLarge{"16382", "180879361", nullptr, 16382, true};
  // No memory size (an unreadable or empty /proc/meminfo): the LAN stays as its pool says, so a
  // large LAN is not shrunk and the network not restarted on a reading that failed.
  const bool size_unknown = !(total_mem_mb > 0.0);
  const lan_size* chosen = total_mem_mb < kSmallLanBelowMb    ? &kSmall
                           : total_mem_mb <= kMediumLanUpToMb ? &kMedium
                                                              : &kLarge;
  if (size_unknown) {
    const std::string limit = uci_get("dhcp.lan.limit").value_or("");
    chosen = limit == kSmall.limit ? &kSmall : limit == kMedium.limit ? &kMedium : &kLarge;
    log_msg(kLogError, kTagInfo, 0, 0,
            "memory size unknown: the LAN keeps its DHCP pool of %s addresses",
            limit.empty() ? "?" : limit.c_str());
  }
  const lan_size& size = *chosen;

  if (!size_unknown && set("dhcp.lan.limit", size.limit)) {
    set("dhcp.lan.start", size.start);
    if (size.netmask) set("network.lan.netmask", size.netmask);
    uci_commit("dhcp");
    execute_command(kOdhcpdRestart);
    if (size.netmask)
      restart_network();
    else
      log_msg(kLogInfo, kTagInfo, 0, 0, "odhcpd restart");
    return lan_sizing_result::restart_needed;
  }
  if (!size_unknown && size.netmask && set("network.lan.netmask", size.netmask)) {
    restart_network();
    return lan_sizing_result::restart_needed;
  }
  if (size.fast_roaming && enable_fast_roaming) enable_fast_roaming();

  registrar reg;
  if (&size == &kSmall) {
    for (int y = 2; y <= 255; ++y) reg.add(strfmt("10.200.0.%d", y));
  } else {
    for (int x = 0; x <= size.last_index / 256; ++x)
      for (int y = 0; y <= 255; ++y) {
        int i = x * 256 + y;
        if (i >= 1 && i <= size.last_index) reg.add(strfmt("%s%d.%d", "10.200.", x, y));
      }
  }
  for (int n = 5; n <= 7; ++n)
    for (int y = 2; y <= 255; ++y) reg.add(strfmt("%s%d.%d", "192.168.5", n, y));
  return lan_sizing_result::proceed;
}
