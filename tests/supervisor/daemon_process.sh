# The gateway daemon's process in the sandbox (sourced): `daemon_pid` prints the pid of the
# daemon itself, leaving out its short-lived command children (forked, not yet run), which
# carry the same arguments.
daemon_pid() {
  local p parent
  for p in $(pgrep /usr/sbin/varnholt); do
    parent=$(ps -o ppid= -p "$p" | tr -d ' ')
    [ -n "$parent" ] && [ "$(ps -o comm= -p "$parent")" != varnholt ] && { echo "$p"; return; }
  done
}
