#include "cluster/globals.h"

std::mutex g_vctrl_mutex;
peer_table g_peers;
radio_record g_radio;

peer_record* peer_list_head() { return g_peers.head(); }
peer_record* peer_add(std::string_view ip) { return &g_peers.add(ip); }
peer_record* peer_next(const peer_record* peer) {
  auto& records = g_peers.records();
  for (auto it = records.begin(); it != records.end(); ++it)
    if (&*it == peer) return ++it == records.end() ? nullptr : &*it;
  return nullptr;
}
peer_record* peer_find_ip(std::string_view ip) { return g_peers.find_ip(ip); }
peer_record* peer_find_mac(std::string_view mac) { return g_peers.find_mac(mac); }
int am_i_master() { return g_peers.am_i_master() ? 1 : 0; }
int elect_master() { return g_peers.elect_master() ? 1 : 0; }
