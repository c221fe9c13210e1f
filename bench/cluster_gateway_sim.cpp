// One gateway of the cluster benchmark: the controller link's own threads (LAN server, master
// poller, upstream client loop) with the facts a gateway's set-up would find given directly, so
// a hundred of them can run in plain network namespaces. What the daemon would log goes to
// standard error, each line stamped with the wall-clock time.
//   cluster_gateway_sim WAN_ADDRESS PREFIX POINTS CONTROLLER_ADDRESS KEYS_FILE
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/controller.h"
#include "cluster/controller_internal.h"
#include "cluster/globals.h"
#include "core/config.h"
#include "core/log.h"

namespace {

void stamped_stderr(int, const std::string& text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::fprintf(stderr, "%lld.%03lld %s\n", ms / 1000, ms % 1000, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WAN_ADDRESS PREFIX POINTS CONTROLLER_ADDRESS KEYS_FILE\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  set_log_sink(stamped_stderr);
  if (vcontroller_init(argv[5]) != 0 || !vcontroller_enabled()) return 1;
  auto* config = new hs_config(*g_config.load());  // lives as long as the process
  config->controller_addr = argv[4];
  config->master_slave = 1;
  g_config.store(config);
  {
    std::lock_guard lock(g_vctrl_mutex);
    g_facts.wan_ip = argv[1];
    g_facts.wan_prefix = argv[2];
    g_facts.bench_points = std::atof(argv[3]);
    g_facts.public_ip = "203.0.113.50";
  }
  g_public_ip_known = true;
  vcontroller_start_threads(true, true, true);
  for (;;) pause();
}
