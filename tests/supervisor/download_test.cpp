// The update's downloads with the real runner and the platform's fetch tool (the sandbox's
// stand-in) against an update server on the loopback that is slow or sends too much.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "supervisor/supervisor.h"

namespace {

using namespace std::chrono_literals;

// Answers one request with a body of `size` bytes, `pause` between every byte when not zero.
// Knows when the fetch has gone: the connection is closed.
class update_server {
 public:
  update_server(long long size, std::chrono::milliseconds pause) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_.get(), 4) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, size, pause] { serve(size, pause); });
  }
  ~update_server() {
    shutdown(listener_.get(), SHUT_RDWR);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/image.bin"; }
  bool fetch_gone() const { return gone_; }

 private:
  void serve(long long size, std::chrono::milliseconds pause) {
    unique_fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    char request[2048];
    if (recv(conn.get(), request, sizeof request, 0) <= 0) return;
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    send(conn.get(), head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(pause.count() ? 1 : 1 << 16, 'x');
    for (long long sent = 0; sent < size && !stop_;) {
      const auto n = send(conn.get(), chunk.data(),
                          static_cast<std::size_t>(std::min<long long>(chunk.size(), size - sent)),
                          MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    // The fetch has all of it, or has gone: wait for its end of the connection.
    char c;
    while (!stop_ && recv(conn.get(), &c, 1, 0) > 0) {
    }
    gone_ = !stop_;
  }
  unique_fd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, gone_{false};
};

class download : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vwatch_download.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The stand-in fetch tool; SANDBOX_CALLS unset, it records nothing.
    setenv("PATH", (std::string(VARNHOLT_SANDBOX_BIN_DIR) + ":" + path_).c_str(), 1);
    unsetenv("SANDBOX_CALLS");
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  long long file_size() const {
    struct stat st {};
    return stat((dir_ + "/image.bin").c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_, path_;
};

TEST_F(download, ASlowServerIsLeftAtTheDeadline) {
  // A byte every 2 s: the fetch tool's own time-out (20 s of silence) never comes.
  update_server server(1000, 2000ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(download_file(server.url(), dir_ + "/image.bin", 20, 3));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
  // The fetch was ended, not left behind: the server sees its connection closed.
  for (int i = 0; i < 100 && !server.fetch_gone(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.fetch_gone());
}

TEST_F(download, NothingPastTheSizeCap) {
  {
    update_server server(kDownloadMaxBytes, 0ms);
    EXPECT_TRUE(download_file(server.url(), dir_ + "/image.bin", 20, 60));
    EXPECT_EQ(file_size(), kDownloadMaxBytes);
  }
  std::filesystem::remove(dir_ + "/image.bin");
  update_server server(kDownloadMaxBytes + 1, 0ms);
  EXPECT_FALSE(download_file(server.url(), dir_ + "/image.bin", 20, 60));
  EXPECT_LE(file_size(), kDownloadMaxBytes);
}

}  // namespace
