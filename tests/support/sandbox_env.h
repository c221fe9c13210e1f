// What a test running inside tests/sandbox/sandbox.sh finds in its environment.
#pragma once

#include <cstdlib>
#include <string>

inline std::string sandbox_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// `cmd` as a shell command line run in the client or the wan namespace.
inline std::string in_client(const std::string& cmd) {
  return "ip netns exec " + sandbox_env("SANDBOX_CLIENT_NS") + " " + cmd;
}
inline std::string in_wan(const std::string& cmd) {
  return "ip netns exec " + sandbox_env("SANDBOX_WAN_NS") + " " + cmd;
}
