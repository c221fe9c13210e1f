#!/usr/bin/python3
"""The firmware update server of the supervisor's sandbox tests, run in the wan namespace:
`update_server.py DIR CERT KEY ADDRESS PORT SILENT_PORT` serves DIR over HTTPS on PORT and holds
every connection on SILENT_PORT open without a word (a server that never answers)."""
import functools
import http.server
import socket
import ssl
import sys
import threading

directory, cert, key, address, port, silent_port = sys.argv[1:7]


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer((address, int(port)),
                                         functools.partial(Quiet, directory=directory))
server.socket = context.wrap_socket(server.socket, server_side=True)

silent = socket.create_server((address, int(silent_port)))
held = []


def hold():
    while True:
        conn, _ = silent.accept()
        held.append(conn)


threading.Thread(target=hold, daemon=True).start()
print("ready", flush=True)
server.serve_forever()
