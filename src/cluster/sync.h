// The user-session events between the gateways of a cluster (a login, a logout, a device seen
// elsewhere, a hand-over) and the controller's kick of one client on one gateway. Each handler
// takes the whole received frame; a frame that is malformed, lacks a field it needs or carries a
// value too long or of the wrong kind is dropped with a log line and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void on_user_login_elsewhere(std::string_view frame);
void on_remote_logout(std::string_view frame);
void on_device_seen_elsewhere(std::string_view frame);
void on_session_handover(std::string_view frame);
void on_remote_kick(std::string_view frame);

// A lost logout must not leave a copy that serves the device unbilled. Every gateway confirms
// the sessions that run on it to the others (a login event marked as a confirmation) every
// period and whenever its link towards the master comes up; a copy known here only by its MAC
// (ready or parked) that no confirmation has named for two periods is dropped: its rules go and
// its record is freed. A confirmation that finds no copy lays one, as the login would have.
inline constexpr int kSessionConfirmPeriodS = 30;

// Seconds of a clock that only runs forward, for the confirmation times.
std::int64_t sync_clock_s();
// One confirmation frame for each session that runs here.
std::vector<std::string> session_confirmations();
// Drops the copies last confirmed two periods or more before `now_s` (a sync_clock_s reading).
void drop_unconfirmed_copies(std::int64_t now_s);
// Called by the upstream loop on every pass: sends the confirmations when they are due (at once
// when `link_came_up`) and sweeps the copies once a second. Nothing outside cluster mode.
void session_sync_pass(bool link_came_up);
