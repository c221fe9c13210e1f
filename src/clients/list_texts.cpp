#include "clients/list_texts.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/daemon_end.h"
#include "core/log.h"

namespace {

std::mutex g_list_texts_mutex;  // guards both texts
std::string g_whitelist_text;
std::string g_devwhitelist_text;

void load_text(std::string& text, const std::string& path, const char* error_message) {
  std::ifstream file(path);
  if (!file) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "%s", error_message);
    end_daemon_now(1);
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::lock_guard lock(g_list_texts_mutex);
  text = content.str();
}

}  // namespace

std::string whitelist_text_get() {
  std::lock_guard lock(g_list_texts_mutex);
  return g_whitelist_text;
}

std::string devwhitelist_text_get() {
  std::lock_guard lock(g_list_texts_mutex);
  return g_devwhitelist_text;
}

void load_whitelist_text(const std::string& path) {
  load_text(g_whitelist_text, path, "File error /etc/whitelist.tx");
}

void load_devwhitelist_text(const std::string& path) {
  load_text(g_devwhitelist_text, path, "File error /etc/devwhitelist.txt");
}
