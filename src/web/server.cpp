// Start of the embedded web server: the option lists, the TLS shim, the library's error reply.
#include <civetweb.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "clients/client_table.h"
#include "core/config.h"
#include "core/log.h"
#include "core/runner.h"
#include "core/strutil.h"
#include "web/web.h"
#include "web/web_internal.h"

mg_context* g_web_ctx = nullptr;
web_port_roles g_web_ports;
mac_lookup g_web_mac_lookup = neighbour_mac_for_ip;
bool g_web_tls_class = false;

namespace {

constexpr const char* kShimSubdir = "tls_shim";

// Folder of the running executable.
std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string dir(path, static_cast<std::size_t>(n));
  const auto slash = dir.rfind('/');
  return slash == std::string::npos ? std::string{} : dir.substr(0, slash);
}

// The library loads OpenSSL at run time by the names libssl.so and libcrypto.so and needs a
// symbol that OpenSSL 3 dropped. Our two shims carry those names (crypto first, as ssl needs
// it); loaded globally, the library's own lookups by name find them. Beside the executable
// first, then in the build tree.
bool load_tls_shim() {
  static bool loaded = false;
  if (loaded) return true;
  for (const std::string& dir :
       {executable_dir() + "/" + kShimSubdir, std::string(VARNHOLT_TLS_SHIM_DIR)}) {
    if (dir.empty() || access((dir + "/libssl.so").c_str(), R_OK) != 0) continue;
    void* crypto = dlopen((dir + "/libcrypto.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    void* ssl = crypto ? dlopen((dir + "/libssl.so").c_str(), RTLD_NOW | RTLD_GLOBAL) : nullptr;
    if (ssl) {
      loaded = true;
      return true;
    }
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "TLS shim in %s not loaded: %s", dir.c_str(),
            dlerror());
  }
  log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "TLS shim not found");
  return false;
}

bool init_library(bool tls) {
  static unsigned features = 0;
  static bool done = false;
  if (!done) {
    if (tls && !load_tls_shim()) return false;
    features = mg_init_library(tls ? MG_FEATURES_TLS : 0);
    done = true;
  }
  // The library opens a TLS port even when it could not load OpenSSL; the first TLS
  // connection would then crash the daemon.
  if (tls && (features & MG_FEATURES_TLS) == 0) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "web server library has no TLS");
    return false;
  }
  return true;
}

// The library's own error replies, with the cloud origin header.
int on_http_error(mg_connection* conn, int status, const char* message) {
  const char* reason = mg_get_response_code_text(conn, status);
  std::string body;
  if (status >= 200 && status != 204 && status != 304)
    body = strfmt("Error %d: %s\n%s", status, reason, message ? message : "");
  write_reply(conn, strfmt("HTTP/1.1 %d %s\r\n"
                           "Content-Type: text/plain\r\n"
                           "Content-Length: %zu\r\n"
                           "Connection: close\r\n"
                           "Access-Control-Allow-Origin: %s\r\n\r\n",
                           status, reason, body.size(), kCloudOrigin) +
                        body);
  return 0;
}

// The library opens its listening sockets itself: they are found among the process's
// descriptors by their port (one of `ports`), and the kernel is told to hand over a connection
// only once it has sent something, or once kWebSilentConnectionS have passed.
void defer_silent_connections(const std::vector<int>& ports) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in address{};
    socklen_t address_length = sizeof address;
    if (fd <= 2 || fd == dirfd(fds) ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
        address.sin_family != AF_INET)
      continue;
    const int port = ntohs(address.sin_port);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kWebSilentConnectionS,
                   sizeof kWebSilentConnectionS) != 0)
      log_msg(kLogError, kWhereVarnholt, __LINE__, errno, "port %d: no deferred accept", port);
  }
  closedir(fds);
}

}  // namespace

// The library's accept of a connection. A listening socket that defers its connections hands
// over one that is still silent only at the end of kWebSilentConnectionS: that one is closed
// here, before a worker waits kWebRequestTimeoutMs for its request. The library takes the
// failed accept as "nothing to accept" and polls again.
extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
  const int fd = accept4(listener, address, length, 0);
  if (fd < 0) return fd;
  int deferral = 0;
  socklen_t size = sizeof deferral;
  char byte;
  if (getsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral, &size) != 0 ||
      deferral <= 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN)
    return fd;
  close(fd);
  errno = EAGAIN;
  return -1;
}

std::atomic<int> g_web_workers{kWebWorkersSmall};

std::vector<std::pair<std::string, std::string>> web_option_list(double total_mem_mb) {
  const std::pair<std::string, std::string> timeout = {"request_timeout_ms",
                                                       std::to_string(kWebRequestTimeoutMs)};
  const std::pair<std::string, std::string> backlog = {"listen_backlog",
                                                       std::to_string(kWebListenBacklog)};
  if (total_mem_mb > kHttpsMinMemMb)
    return {{"listening_ports", strfmt("%d,%d,%ds", kWebPort, kPortalHttpPort, kPortalHttpsPort)},
            {"num_threads", std::to_string(kWebWorkersLarge)},
            {"ssl_certificate", kWebCertificatePath},
            {"document_root", kWebDocumentRoot},
            timeout,
            backlog};
  return {{"listening_ports", strfmt("%d,%d", kWebPort, kPortalHttpPort)},
          {"num_threads", std::to_string(kWebWorkersSmall)},
          {"document_root", kWebDocumentRoot},
          timeout,
          backlog};
}

bool web_server_start_options(const std::vector<std::pair<std::string, std::string>>& options) {
  bool tls = false;
  std::vector<int> ports;
  for (const auto& [name, value] : options) {
    if (name != "listening_ports") continue;
    if (value.find('s') != std::string::npos) tls = true;
    // "80", "8082s" or "127.0.0.1:8080": the port is the number after the address.
    for (std::string_view port : split_tokens(value, ",")) {
      if (const auto colon = port.rfind(':'); colon != std::string_view::npos)
        port.remove_prefix(colon + 1);
      ports.push_back(std::atoi(std::string(port).c_str()));
    }
  }
  if (!init_library(tls)) return false;

  std::vector<const char*> list;
  for (const auto& [name, value] : options) {
    if (name == "document_root") web_folder_set_root(value);
    if (name == "num_threads") g_web_workers = std::max(1, std::atoi(value.c_str()));
    list.push_back(name.c_str());
    list.push_back(value.c_str());
  }
  // The static-file replies carry the cloud origin; the library adds it to its own replies only.
  static const std::string origin_header =
      std::string("Access-Control-Allow-Origin: ") + kCloudOrigin;
  list.push_back("additional_header");
  list.push_back(origin_header.c_str());
  list.push_back(nullptr);

  mg_callbacks callbacks{};
  callbacks.begin_request = handle_http_request;
  callbacks.http_error = on_http_error;
  g_web_ctx = mg_start(&callbacks, nullptr, list.data());
  if (!g_web_ctx) {
    log_msg(kLogError, kWhereVarnholt, __LINE__, 0, "web server did not start");
    return false;
  }
  defer_silent_connections(ports);
  return true;
}

bool web_server_start(double total_mem_mb) {
  g_web_tls_class = total_mem_mb > kHttpsMinMemMb;
  return web_server_start_options(web_option_list(total_mem_mb));
}

void web_server_stop() {
  if (g_web_ctx) mg_stop(g_web_ctx);
  g_web_ctx = nullptr;
}
