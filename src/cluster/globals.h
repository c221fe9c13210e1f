// Process-wide state of the controller link.
#pragma once

#include <mutex>

#include "cluster/peers.h"

// The one controller-link lock: taken around every use of the link's transport objects, the
// peer table and g_radio, never across a sleep.
extern std::mutex g_vctrl_mutex;
// Gateways of the cluster, this one included. Guarded by g_vctrl_mutex.
extern peer_table g_peers;
// This gateway's own Wi-Fi state, filled by the status code. Guarded by g_vctrl_mutex.
extern radio_record g_radio;

// The table operations on g_peers; callers hold g_vctrl_mutex.
peer_record* peer_list_head();
peer_record* peer_add(std::string_view ip);
// The record after `peer` in table order; nullptr at the end.
peer_record* peer_next(const peer_record* peer);
peer_record* peer_find_ip(std::string_view ip);
peer_record* peer_find_mac(std::string_view mac);
int am_i_master();
int elect_master();  // 1 when the master changed to another gateway
