# The gateway daemon's process in the sandbox (sourced): `daemon_pid` prints the pid of the
# daemon itself. Once in the background the daemon leads a session of its own; the launcher the
# start script ran (it exits after the fork) and the daemon's short-lived command children
# (forked, not yet run) carry the same arguments but lead none.
daemon_pid() {
  local p
  for p in $(pgrep /usr/sbin/varnholt); do
    [ "$(ps -o sid= -p "$p" | tr -d ' ')" = "$p" ] && { echo "$p"; return; }
  done
}
