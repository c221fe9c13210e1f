// Where the client subsystem and the portal tell the cluster about sessions and devices. The
// controller link plugs in its broadcasts when it sets the cluster mode; with nothing plugged
// in, nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

struct client_record;

// 1 while the gateway runs as a member of a cluster. Written by the controller link's set-up,
// read by anyone without a lock.
extern std::atomic<int> g_cluster_mode;

struct cluster_events {
  // A session started on this gateway.
  void (*login_user)(const client_record& record) = nullptr;
  // A session ended on this gateway: the record as it was just before it was cleared.
  void (*logout_user)(const client_record& record) = nullptr;
  // A device was seen near this gateway (MAC as the station record carried it).
  void (*device_seen)(std::string_view mac, std::uint64_t milliseconds) = nullptr;
  // Accounting passes in one measuring period of the traffic figures while the link reports
  // upstream, else 0. Asked in every mode, not only in a cluster.
  int (*traffic_period_passes)() = nullptr;
  // The average rates of one period, bytes per second.
  void (*traffic_rates)(std::uint64_t download, std::uint64_t upload) = nullptr;
};

// Set by the controller link before it sets g_cluster_mode; read-only afterwards.
extern cluster_events g_cluster_events;

// These send through g_cluster_events only in cluster mode.
void announce_login(const client_record& record);
void announce_logout(const client_record& record);
void announce_device_seen(std::string_view mac, std::uint64_t milliseconds);
