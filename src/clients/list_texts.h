// The walled-garden list and the device whitelist as whole texts, as the administration console
// shows and edits them.
#pragma once

#include <cstddef>
#include <string>

#include "clients/walled_garden.h"

// Longest list text the console may save.
inline constexpr std::size_t kListTextMaxChars = 2047;

std::string whitelist_text_get();
std::string devwhitelist_text_get();
// Rereads the list file into its text. A file that cannot be opened ends the daemon with
// status 1 (logged).
void load_whitelist_text(const std::string& path = kWhitelistPath);
void load_devwhitelist_text(const std::string& path = kDevWhitelistPath);
