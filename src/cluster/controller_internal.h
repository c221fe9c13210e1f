// State the link's threads share. Everything here is guarded by g_vctrl_mutex.
#pragma once

#include <optional>
#include <string>

#include "cluster/controller.h"
#include "cluster/link.h"
#include "cluster/transport/netcode.h"

extern std::optional<link_keys> g_link_keys;  // set once by vcontroller_init
extern link_facts g_facts;

extern netcode_client_t* g_vctrl_client;       // the upstream client
extern netcode_client_t* g_vctrl_peer_client;  // the master poller's client
extern netcode_server_t* g_vctrl_server;       // the LAN server
extern double g_client_time;
extern double g_server_time;
extern double g_poll_time;
extern int g_radio_count;

// Sends `text` with its NUL; false (nothing sent) for a text over the payload limit.
bool fits_payload(const std::string& text);
void client_send(netcode_client_t* client, double time, const std::string& text);
// The payloads waiting on a client, in order.
std::vector<std::string> client_receive_all(netcode_client_t* client);
// Disconnects and destroys the upstream client; the time and the flag as the loop keeps them.
void drop_upstream_client();
std::string client_server_address_text(netcode_client_t* client);
