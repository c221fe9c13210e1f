#include "clients/cluster_events.h"

std::atomic<int> g_cluster_mode{0};
cluster_events g_cluster_events;

void announce_login(const client_record& record) {
  if (g_cluster_mode.load() != 0 && g_cluster_events.login_user)
    g_cluster_events.login_user(record);
}

void announce_logout(const client_record& record) {
  if (g_cluster_mode.load() != 0 && g_cluster_events.logout_user)
    g_cluster_events.logout_user(record);
}

void announce_device_seen(std::string_view mac, std::uint64_t milliseconds) {
  if (g_cluster_mode.load() != 0 && g_cluster_events.device_seen)
    g_cluster_events.device_seen(mac, milliseconds);
}
