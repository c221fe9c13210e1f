// The user-session events between the gateways of a cluster (a login, a logout, a device seen
// elsewhere, a hand-over) and the controller's kick of one client on one gateway. Each handler
// takes the whole received frame; a frame that is malformed, lacks a field it needs or carries a
// value too long or of the wrong kind is dropped with a log line and changes nothing.
#pragma once

#include <string_view>

void on_user_login_elsewhere(std::string_view frame);
void on_remote_logout(std::string_view frame);
void on_device_seen_elsewhere(std::string_view frame);
void on_session_handover(std::string_view frame);
void on_remote_kick(std::string_view frame);
