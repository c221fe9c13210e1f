#!/bin/sh
# Keeps the supervisor running: it ends itself after every restart of the daemon.

logger "ZZscript start"
sleep 10
logger "ZZscript started"
while true; do
	VWATCH=$(pgrep /usr/sbin/vwatch)
	if [ "${VWATCH:-null}" = null ]; then
		logger "Vwatch is down"
		/usr/sbin/vwatch -s >/dev/null 2>&1 &
	fi
	sleep 10
done
