// Learning whether the update server offers a newer firmware, and the dotted version order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base address (scheme and host) of the firmware update server, fetched from with its
// certificate checked; the shipped firmware URL template of the supervisor starts with it.
inline constexpr const char* kUpdateServerBaseUrl = "https://update.varnholt.net";
inline constexpr const char* kLatestVersionUrlPath = "/download/zelkora/latest_zelkora_ver.txt";
// Copy of the last fetched version text, read by the supervisor.
inline constexpr const char* kLatestVersionFile = "/tmp/latest_zelkora_ver.txt";
inline constexpr int kVersionFetchTimeoutS = 2;
inline constexpr std::size_t kVersionTextMaxChars = 31;

// A dotted decimal version: runs of digits joined by single dots ("1.0.23"), 1 to 31
// characters, nothing else. Texts read from the update server or from kLatestVersionFile are
// used only when this holds.
bool is_version_text(std::string_view text);

// Fetches the first line of the update server's latest-version file. A version text is written,
// without a line feed, to `copy_path` and returned. An empty first line means no version is
// published: the empty text is returned and the copy emptied (every version compares greater
// than it). nullopt, with the copy left alone, when wget cannot be started, prints nothing
// (server unreachable or slow) or the line is not a version text.
std::optional<std::string> fetch_latest_fw_version(
    const std::string& copy_path = kLatestVersionFile);

// 1 when a is the greater version, -1 when the smaller, 0 when equal. Components are compared
// as numbers; a missing component counts as 0, so "1.0" equals "1.0.0" and "1.0.".
int version_compare(std::string_view a, std::string_view b);
