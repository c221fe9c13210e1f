// The watch loop's passes: warm-up, process check, HTTP probe and the restart of the daemon.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/runner.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_internal.h"

namespace {

constexpr std::size_t kCommandLineMaxChars = 254;

// The daemon's process id as pgrep prints it; 0 when none runs or pgrep cannot be started.
int daemon_pid() {
  const auto line =
      command_first_line(std::string("pgrep ") + kDaemonPath, kCommandLineMaxChars);
  if (!line) return 0;
  int pid = 0;
  for (char c : *line) {
    if (c < '0' || c > '9' || pid > 99'999'999) break;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

pass_result restart_daemon(const vwatch_context& ctx) {
  execute_command(kDaemonRestartCommand);
  vwatch_sleep(ctx, kRestartSettleS);
  vwatch_log(kLogInfo, kVwatchTag, 0, 0, "Varnholt restart done");
  return pass_result::daemon_restarted;
}

}  // namespace

void vwatch_sleep(const vwatch_context& ctx, int seconds) {
  if (ctx.sleep_s) {
    ctx.sleep_s(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

bool http_server_alive() {
  const auto lines = command_lines(strfmt("wget --timeout=%d http://127.0.0.1 2>&1", kHttpProbeTimeoutS));
  if (!lines) return false;
  for (const std::string& line : *lines) {
    std::printf("%s\n", line.c_str());
    if (line.find(kDaemonAliveAnswer) != std::string::npos) return true;
  }
  return false;
}

pass_result check_daemon(const watch_state& state, const vwatch_context& ctx) {
  const int pid = daemon_pid();
  if (pid == 0) {
    vwatch_log(kLogInfo, kVwatchInfoTag, 0, 0, "Varnholt PID: %d", pid);
    execute_command(kDaemonKillCommand);
    firmware_auto_update(ctx);  // a started flash reboots the device
    vwatch_sleep(ctx, kRestartDelayS);
    return restart_daemon(ctx);
  }
  if (state.probe_count >= kWarmupPasses && !http_server_alive()) {
    vwatch_log(kLogInfo, kVwatchInfoTag, 0, 0, "Varnholt HTTP Server not respond");
    execute_command(kDaemonKillCommand);
    return restart_daemon(ctx);
  }
  return pass_result::go_on;
}

pass_result watch_pass(watch_state& state, const vwatch_context& ctx) {
  if (state.startup_count < kWarmupPasses) {
    vwatch_log(kLogInfo, kVwatchTag, 0, 0, "count = %d", state.startup_count);
    ++state.startup_count;
  } else if (check_daemon(state, ctx) == pass_result::daemon_restarted) {
    return pass_result::daemon_restarted;
  }
  if (state.probe_count < kWarmupPasses) ++state.probe_count;
  return pass_result::go_on;
}
