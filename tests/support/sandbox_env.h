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
// Starts the iperf3 server of the wan namespace (port 5201) and ends once it listens; status 1
// when it does not within 10 s.
inline std::string wan_iperf3_server() {
  return in_wan(
      "sh -c 'iperf3 -s -D && for i in $(seq 100); do ss -Hltn | grep -q :5201 && exit 0; "
      "sleep 0.1; done; exit 1'");
}
