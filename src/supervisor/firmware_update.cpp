// The firmware update of a daemon that ended itself for a newer version: download the image and
// its digest named by the URL template, check the digest, flash.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "supervisor/supervisor.h"

namespace {

constexpr std::size_t kVersionLineMaxChars = 31;
constexpr std::size_t kTemplateLineMaxChars = 159;
constexpr std::size_t kBoardLineMaxChars = 63;
constexpr std::size_t kDigestLineMaxChars = 63;
constexpr std::size_t kDigestHexDigits = 32;
constexpr const char* kDownloadComplete = "100%";

// The first line of a file without its line feed, cut to `max_chars`; nullopt when unreadable.
std::optional<std::string> first_line(const std::string& path, std::size_t max_chars) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.size() > max_chars) line.resize(max_chars);
  return line;
}

// The MD5 digest that opens the digest file ("digest  name" or the bare digest), lower-cased;
// nullopt when its first word is not 32 hex digits.
std::optional<std::string> expected_digest(const std::string& path) {
  const auto line = first_line(path, kDigestLineMaxChars);
  if (!line) return std::nullopt;
  const auto words = split_tokens(*line, " \t\r");
  if (words.empty() || words[0].size() != kDigestHexDigits) return std::nullopt;
  std::string digest(words[0]);
  for (char& c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

// The shell counts a file size limit in blocks of 512 bytes (ash and dash alike).
constexpr long long kShellFileBlockBytes = 512;

bool image_matches(const std::string& image, const std::string& digest) {
  const auto answer = command_first_line(
      "echo " + shell_quote(digest + "  " + image) + " | md5sum -c", 255);
  if (!answer) return false;
  const auto words = split_tokens(*answer, " \t");
  return words.size() >= 2 && words[1] == "OK";
}

}  // namespace

bool download_file(const std::string& url, const std::string& file, int timeout_s, int seconds) {
  if (seconds <= 0) return false;
  // The file size limit makes the fetch fail on the first byte past the cap, whatever length
  // the server announced.
  bool in_time = false;
  const auto output = current_runner().read_output_within(
      strfmt("ulimit -f %lld; wget --timeout=%d -O %s %s 2>&1",
             kDownloadMaxBytes / kShellFileBlockBytes, timeout_s, shell_quote(file).c_str(),
             shell_quote(url).c_str()),
      seconds, in_time);
  if (!in_time) {
    vwatch_log(kLogInfo, kVwatchTag, 0, 0, "download not done within %d s: %s", seconds,
               url.c_str());
    return false;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && st.st_size > kDownloadMaxBytes) return false;
  return output && output->find(kDownloadComplete) != std::string::npos;
}

std::string get_board_name(const std::string& path) {
  auto name = first_line(path, kBoardLineMaxChars);
  if (!name || name->empty()) return kUnknownBoard;
  const std::size_t comma = name->find(',');
  if (comma != std::string::npos) (*name)[comma] = '_';
  return *name;
}

std::string fill_url_template(const std::string& url_template, const std::string& version,
                              const std::string& board, const std::string& suffix) {
  const std::string* values[] = {&version, &board, &suffix};
  std::string url;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < url_template.size(); ++i) {
    if (filled < 3 && url_template.compare(i, 2, "%s") == 0) {
      url += *values[filled++];
      ++i;
    } else {
      url += url_template[i];
    }
  }
  return url;
}

int firmware_auto_update(const vwatch_context& ctx) {
  if (!file_exists(ctx.latest_version)) return 1;
  const auto latest = first_line(ctx.latest_version, kVersionLineMaxChars);
  if (!latest) return 0;
  // An empty file says no version is published; anything else must be a plain version.
  if (latest->empty()) return 1;
  if (!is_version_text(*latest)) return 0;

  const auto url_template = first_line(ctx.url_template, kTemplateLineMaxChars);
  if (!url_template || url_template->empty()) return 0;
  const auto current =
      command_first_line(std::string(kDaemonPath) + " --version", kVersionLineMaxChars);
  if (!current || current->empty()) return 0;
  if (version_compare(*current, *latest) >= 0) return 1;

  const std::string board = url_encode(get_board_name(ctx.board_name));
  const std::string image_url = fill_url_template(*url_template, *latest, board, "bin");
  const std::string digest_url = fill_url_template(*url_template, *latest, board, "md5");
  vwatch_log(kLogInfo, kVwatchTag, 0, 0, "firmware_link: %s", image_url.c_str());
  vwatch_log(kLogInfo, kVwatchTag, 0, 0, "md5_link %s", digest_url.c_str());

  // One deadline for both: the daemon is down until the update is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ctx.download_deadline_s);
  const auto seconds_left = [&deadline] {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count());
  };
  if (!download_file(image_url, ctx.image, ctx.download_timeout_s, seconds_left())) return 0;
  if (!download_file(digest_url, ctx.digest, ctx.download_timeout_s, seconds_left())) return 0;
  const auto digest = expected_digest(ctx.digest);
  if (!digest || !image_matches(ctx.image, *digest)) return 0;

  command_first_line(std::string(kSysupgradePath) + " -q " + shell_quote(ctx.image), 255);
  return 1;
}
