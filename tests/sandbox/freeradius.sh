#!/bin/bash
# A private FreeRADIUS for tests, benchmarks and the demo.
#
#   freeradius.sh start DIR [OPTIONS]   configure a server in DIR and start it; returns once it
#                                       answers on its ports (or fails after 10 s)
#   freeradius.sh stop DIR              stop it (no-op when it is not running)
#
# OPTIONS: --netns NS      run inside network namespace NS (default: the current one)
#          --addr A        listen on A, ports 1812 (auth) and 1813 (acct) (default 192.0.2.10)
#          --users FILE    users file (FreeRADIUS "users" syntax; default: DIR/users if present,
#                          else one user "alice" with password "wonderland")
#          --secret S      shared secret of every client (default "vorpal")
#          --client CIDR   addresses allowed to talk to it (default 0.0.0.0/0)
#          --debug         run with -X (every packet in DIR/log/radius.log; slow)
#
# What DIR holds afterwards: raddb/ (the configuration), log/radius.log, and
# log/radacct/<client address>/detail-YYYYMMDD (the accounting detail files: one block of
# "Attribute = value" lines per Accounting-Request). Runs as root; nothing outside DIR changes.
set -euo pipefail

die() { echo "freeradius.sh: $*" >&2; exit 2; }

[ $# -ge 2 ] || die "usage: freeradius.sh start|stop DIR [OPTIONS]"
action=$1 dir=$2
shift 2

stop_server() {
  local pid
  [ -f "$dir/radiusd.pid" ] || return 0
  pid=$(cat "$dir/radiusd.pid")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/radiusd.pid"
}

case $action in
  stop) stop_server; exit 0 ;;
  start) ;;
  *) die "unknown action '$action'" ;;
esac

netns='' addr=192.0.2.10 users='' secret=vorpal client=0.0.0.0/0 debug=''
while [ $# -gt 0 ]; do
  case $1 in
    --netns) netns=$2; shift 2 ;;
    --addr) addr=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --secret) secret=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    --debug) debug=1; shift ;;
    *) die "unknown option '$1'" ;;
  esac
done
[[ $addr =~ ^[0-9.]+$ ]] || die "--addr wants an IPv4 address, got '$addr'"
[[ $secret =~ ^[A-Za-z0-9._-]+$ ]] || die "--secret wants letters, digits, '.', '_' or '-'"

mkdir -p "$dir/log/radacct"
raddb=$dir/raddb
rm -rf "$raddb"
cp -a /etc/freeradius/3.0 "$raddb"
rm -f "$raddb"/sites-enabled/* "$raddb"/mods-enabled/eap
sed -i -e "s|^logdir = .*|logdir = $dir/log|" -e "s|^raddbdir = .*|raddbdir = $raddb|" \
  -e "s|^run_dir = .*|run_dir = $dir|" -e "s|^pidfile = .*|pidfile = $dir/radiusd.pid|" \
  -e 's/^\(\s*\)\(user\|group\) = freerad/\1#\2 = freerad/' "$raddb/radiusd.conf"

cat > "$raddb/clients.conf" <<EOF
client tests {
	ipaddr = $client
	secret = $secret
	require_message_authenticator = no
}
EOF

cat > "$raddb/sites-enabled/tests" <<EOF
server tests {
	listen {
		type = auth
		ipaddr = $addr
		port = 1812
	}
	listen {
		type = acct
		ipaddr = $addr
		port = 1813
	}
	authorize {
		preprocess
		files
		pap
	}
	authenticate {
		Auth-Type PAP {
			pap
		}
	}
	preacct {
		preprocess
		acct_unique
	}
	accounting {
		detail
		ok
	}
	post-auth {
		ok
		Post-Auth-Type REJECT {
			ok
		}
	}
}
EOF

if [ -z "$users" ] && [ -f "$dir/users" ]; then users=$dir/users; fi
if [ -n "$users" ]; then
  cp "$users" "$raddb/mods-config/files/authorize"
else
  printf 'alice Cleartext-Password := "wonderland"\n' > "$raddb/mods-config/files/authorize"
fi

in_ns=()
[ -n "$netns" ] && in_ns=(ip netns exec "$netns")
stop_server
mode=(-f)
[ -n "$debug" ] && mode=(-X)
"${in_ns[@]}" setsid freeradius "${mode[@]}" -d "$raddb" -l "$dir/log/radius.log" \
  </dev/null >"$dir/log/stdout.log" 2>&1 &
echo $! > "$dir/radiusd.pid"

# Ready once both ports are bound.
for _ in $(seq 100); do
  if ! kill -0 "$(cat "$dir/radiusd.pid")" 2>/dev/null; then
    tail -n 30 "$dir/log/stdout.log" "$dir/log/radius.log" >&2 2>/dev/null || true
    die "freeradius ended during start-up (see $dir/log)"
  fi
  bound=$("${in_ns[@]}" ss -Hnlu "( sport = :1812 or sport = :1813 )" | grep -c "$addr:" || true)
  [ "$bound" -ge 2 ] && exit 0
  sleep 0.1
done
stop_server
die "freeradius did not answer on $addr:1812 within 10 s"
