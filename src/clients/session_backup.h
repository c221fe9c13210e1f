// The session backup file: the running sessions' essentials, so that a restarted daemon ("-r")
// takes them over. One line per session: user|address|MAC|download rate|upload rate|time left|
// bytes left|extra text, then a blank and the session's own word
// "@<Acct-Session-Id, blanks as '_'>:<session time>:<written at>:<download total>:<upload total>",
// which a reader that takes the extra text up to its first blank passes over. Lines without the
// word (older files) restore as new sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kUsersBackupPath = "/tmp/backup_users.txt";
// Beside it, the accounting requests the full RADIUS queue could not hold, so none is lost.
inline constexpr const char* kRadiusSpoolDir = "/tmp/radius_requests";
// Limits of the reader; a line or field beyond them is not restored.
inline constexpr std::size_t kBackupLineMaxChars = 255;
inline constexpr std::size_t kBackupNameMaxChars = 63;   // user and extra text
inline constexpr std::size_t kBackupFieldMaxChars = 31;  // address, MAC and the rate texts
// The file lists users, addresses and MACs: only root reads it.
inline constexpr unsigned kUsersBackupMode = 0600;

// What makes a restored session the same session to RADIUS, and when the line was written.
struct backup_session {
  std::string acct_session_id;
  std::int32_t session_time = 0;
  std::int64_t written_at = 0;  // wall clock, seconds since the epoch
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
};

struct backup_entry {
  std::string user;
  std::string address;
  std::string mac;
  std::string download_text;
  std::string upload_text;
  std::int32_t time_left = 0;    // 0: no time limit
  std::uint64_t bytes_left = 0;  // quota minus bytes used, unsigned difference; 0: no data limit
  std::string extra_text;
  std::optional<backup_session> session;  // absent in lines of older files
};

// The line of `entry` with its line feed; nullopt when a text field cannot be read back as it
// is: empty, longer than the reader takes, or holding '|' or a control character. An extra text
// with a blank is written whole; the reader keeps it up to the blank.
std::optional<std::string> format_backup_line(const backup_entry& entry);
// One line without its line feed; nullopt when it does not hold all eight fields within the
// reader's limits. A last word that is not a whole session word is part of the extra text.
std::optional<backup_entry> parse_backup_line(std::string_view line);

// Called once by main on the reload road, after the hotspot firewall was checked or rebuilt and
// before the timer thread starts: starts a session for every line of the file whose address has
// a client record. A line with its session word keeps its Acct-Session-Id, session time and
// totals, and the time since it was written counts as session time. Bytes the counting rules
// counted before the restart are not charged to the restored quota again, and a session whose
// rules are not whole (the firewall was rebuilt) is admitted again, unshaped when its rates are
// not rates tc takes. A missing file restores nothing. Returns the number of sessions restored.
int restore_users_backup(const std::string& path = kUsersBackupPath);
