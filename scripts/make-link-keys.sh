#!/bin/sh
# Writes a new controller-link keys file (protocol identifier and private key, drawn from the
# system's random source) at PATH, readable by its owner only. An existing file is kept. The
# daemon's start script runs it at the device's first start; it needs only a busybox shell.
#   make-link-keys.sh PATH
set -eu
path=${1:?usage: make-link-keys.sh PATH}
[ -e "$path" ] && exit 0
mkdir -p "$(dirname "$path")"
umask 077
# N random bytes as 2N lower-case hexadecimal digits.
hex() {
	if command -v hexdump > /dev/null; then
		hexdump -v -n "$1" -e '1/1 "%02x"' /dev/urandom
	else
		od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'
	fi
}
protocol_id=$(hex 8)
private_key=$(hex 32)
[ ${#protocol_id} -eq 16 ] && [ ${#private_key} -eq 64 ] ||
	{ echo "make-link-keys.sh: cannot read the system's random source" >&2; exit 1; }
tmp="$path.new.$$"
{
	echo "# Controller-link transport settings, shared by every gateway of a site and the cloud"
	echo "# controller. Readable by root only (mode 0600); never logged or shown."
	echo "protocol_id=0x$protocol_id"
	echo "private_key=$private_key"
} > "$tmp"
chmod 600 "$tmp"
mv "$tmp" "$path"
