// Which request paths name a file of the web folder, answered from a listing of the folder that
// is read again once it is a second old, instead of a file status call for every request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "web/web_internal.h"

namespace {

constexpr auto kListingMaxAge = std::chrono::seconds(1);
constexpr int kFolderMaxDepth = 8;

struct folder_listing {
  std::mutex mutex;
  std::string root;
  std::unordered_set<std::string> files;  // paths below the root, "/" first
  std::chrono::steady_clock::time_point read_at{};
  bool read = false;
};

folder_listing& listing() {
  static folder_listing l;
  return l;
}

// Adds every entry below the open folder `dir_fd` that is not a folder (after following links),
// as `prefix` + "/" + name; takes ownership of `dir_fd`.
void collect(int dir_fd, const std::string& prefix, int depth,
             std::unordered_set<std::string>& files) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;  // a dangling link
      is_dir = S_ISDIR(st.st_mode);
    }
    const std::string path = prefix + "/" + std::string(name);
    if (!is_dir) {
      files.insert(path);
    } else if (depth < kFolderMaxDepth) {
      const int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) collect(sub, path, depth + 1, files);
    }
  }
  closedir(dir);
}

}  // namespace

void web_folder_set_root(std::string_view root) {
  folder_listing& l = listing();
  std::lock_guard lock(l.mutex);
  l.root = root;
  l.read = false;
}

bool web_folder_has_file(const std::string& path) {
  folder_listing& l = listing();
  std::lock_guard lock(l.mutex);
  if (l.root.size() + path.size() > kDocPathMaxChars) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!l.read || now - l.read_at >= kListingMaxAge) {
    l.files.clear();
    const int fd = open(l.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) collect(fd, "", 0, l.files);
    l.read_at = now;
    l.read = true;
  }
  return l.files.count(path) != 0;
}
