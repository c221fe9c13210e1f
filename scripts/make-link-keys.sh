#!/bin/sh
# Writes a new controller-link keys file (protocol identifier and private key, drawn from the
# system's random source) at PATH, readable by its owner only. An existing file is kept.
#   make-link-keys.sh PATH
set -eu
path=${1:?usage: make-link-keys.sh PATH}
[ -e "$path" ] && exit 0
mkdir -p "$(dirname "$path")"
umask 077
hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
tmp="$path.new.$$"
{
  echo "# Controller-link transport settings, shared by every gateway of a site and the cloud"
  echo "# controller. Readable by root only (mode 0600); never logged or shown."
  echo "protocol_id=0x$(hex 8)"
  echo "private_key=$(hex 32)"
} > "$tmp"
chmod 600 "$tmp"
mv "$tmp" "$path"
