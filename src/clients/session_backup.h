// The session backup file: the running sessions' essentials, so that a restarted daemon ("-r")
// takes them over. One line per session: user|address|MAC|download rate|upload rate|time left|
// bytes left|extra text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kUsersBackupPath = "/tmp/backup_users.txt";
// Limits of the reader; a line or field beyond them is not restored.
inline constexpr std::size_t kBackupLineMaxChars = 255;
inline constexpr std::size_t kBackupNameMaxChars = 63;   // user and extra text
inline constexpr std::size_t kBackupFieldMaxChars = 31;  // address, MAC and the rate texts

struct backup_entry {
  std::string user;
  std::string address;
  std::string mac;
  std::string download_text;
  std::string upload_text;
  std::int32_t time_left = 0;    // 0: no time limit
  std::uint64_t bytes_left = 0;  // quota minus bytes used, unsigned difference; 0: no data limit
  std::string extra_text;
};

// The line of `entry` with its line feed; nullopt when a text field cannot be read back as it
// is: empty, longer than the reader takes, or holding '|' or a control character. An extra text
// with a blank is written whole; the reader keeps it up to the blank.
std::optional<std::string> format_backup_line(const backup_entry& entry);
// One line without its line feed; nullopt when it does not hold all eight fields within the
// reader's limits.
std::optional<backup_entry> parse_backup_line(std::string_view line);

// Called once by main on the reload road, after the hotspot firewall was checked or rebuilt and
// before the timer thread starts: starts a session for every line of the file whose address has
// a client record. Bytes the counting rules counted before the restart are not charged to the
// restored quota again, and a session whose counting rules are gone (the firewall was rebuilt)
// is admitted again. A missing file restores nothing. Returns the number of sessions restored.
int restore_users_backup(const std::string& path = kUsersBackupPath);
