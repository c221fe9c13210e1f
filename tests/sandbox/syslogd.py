#!/usr/bin/python3
"""The sandbox's syslog: binds a datagram socket at SOCKET and appends every message to LOG as
one line, exactly as received ("<PRI>..."), without its trailing NUL or line feed."""
import os
import signal
import socket
import sys


def main():
    sock_path, log_path = sys.argv[1], sys.argv[2]
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    os.chmod(sock_path, 0o666)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(log_path, "ab", buffering=0) as log:
        while True:
            data = sock.recv(65536)
            data = data.rstrip(b"\0").rstrip(b"\n").replace(b"\n", b" ")
            log.write(data + b"\n")


if __name__ == "__main__":
    main()
