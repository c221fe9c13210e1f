// Plain HTTP exchanges with a server on loopback, from a chosen 127.0.0.x source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

inline int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Sends `request` from `source` to the port and returns everything the server wrote until it
// closed the connection. `half_close` ends the sending side after the request (a body cut short).
inline std::string exchange(const char* source, int port, const std::string& request,
                            bool half_close = false) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(s);
    return "<bind failed>";
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return "<connect failed>";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) shutdown(s, SHUT_WR);
  std::string reply;
  char buf[4096];
  pollfd p{s, POLLIN, 0};
  while (poll(&p, 1, 15000) > 0) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  return reply;
}

inline std::string get(const char* source, int port, const std::string& target,
                       const std::string& headers = "Host: example.com\r\n") {
  return exchange(source, port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
}

inline std::string head_of(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n\r\n"));
}

inline std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Everything a shell command printed (test set-up: certificates and keys).
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}
