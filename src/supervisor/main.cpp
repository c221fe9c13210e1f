// vwatch: the supervisor of the gateway daemon.
#include <unistd.h>

#include <cstring>

#include "core/strutil.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_internal.h"

int main(int argc, char** argv) {
  watch_state state;
  if (argc == 2 && std::strcmp(argv[1], "-s") == 0) state.startup_count = kWarmupPasses;

  const vwatch_context ctx;
  if (!file_exists(ctx.config_file)) return 1;
  fix_dnsmasq_conf(ctx);

  // The parent returns at once (also when there is no child): the start script must not wait.
  if (fork() != 0) return 0;
  setsid();
  while (watch_pass(state, ctx) == pass_result::go_on) vwatch_sleep(ctx, kPassPeriodS);
  return 0;
}
