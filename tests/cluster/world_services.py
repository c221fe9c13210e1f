#!/usr/bin/env python3
"""The outside services of the cluster tests on one address: the public-address service on port
80 (answers the gateways' public address) and the controller's time service on port 8888
("/ap/utctime"). Usage: world_services.py ADDRESS PUBLIC_ADDRESS"""
import http.server
import sys
import threading
import time


def handler(answer):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = answer(self.path).encode()
            self.send_response(200 if body else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    return Handler


def main():
    address, public = sys.argv[1], sys.argv[2]
    servers = [
        http.server.ThreadingHTTPServer((address, 80), handler(lambda path: public + "\n")),
        http.server.ThreadingHTTPServer(
            (address, 8888),
            handler(lambda path: time.strftime("%Y-%m-%d %H:%M:%S\n", time.gmtime())
                    if path == "/ap/utctime" else "")),
    ]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
