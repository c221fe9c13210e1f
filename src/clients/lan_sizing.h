// How large the LAN may be on this gateway, and one client record per address it can hold.
#pragma once

#include <functional>

enum class lan_sizing_result { proceed, restart_needed };

inline constexpr double kSmallLanBelowMb = 50.0;
inline constexpr double kMediumLanUpToMb = 100.0;  // 100.0 itself takes the medium size
inline constexpr int kFirstClassTag = 10;
inline constexpr int kFirstMarkTag = 17000;

// Makes the DHCP pool and LAN netmask fit the memory size. When a setting had to change, the
// platform services are restarted and restart_needed is returned (main then ends with status 0);
// otherwise every client address of the LAN and the three guest networks is registered in the
// client table (reset beforehand by the caller) and proceed is returned. The medium and large
// sizes call `enable_fast_roaming` (the Wi-Fi settings are the caller's) before registering.
// A size of 0 or less (memory unknown) changes no setting: the LAN's current pool decides.
lan_sizing_result lan_sizing_and_preregister(double total_mem_mb,
                                             const std::function<void()>& enable_fast_roaming);
