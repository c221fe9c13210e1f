#!/usr/bin/env python3
"""Stand-in for the external login page (login.varnholt.net) and the outside web host.

    login_page.py ADDRESS PORT

GET /login shows a form for user name and password that returns them to the gateway's
link-login-only address with dst set to the page the client first asked for; any other path
answers "outside web host", but for GET /cross-site: another site's page aimed at the console.
Used by the sandbox's login test and the demo.
"""
import html
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


# Another site's page against the console of a browser logged in there: a form that posts a
# certificate to the upload, and an image that asks for the logout.
CROSS_SITE_PAGE = (
    "<!DOCTYPE html><html><head><title>outside page</title></head><body>"
    "<form method='post' enctype='multipart/form-data' action='http://10.200.1.1/uploadssl'>"
    "<input type='file' id='file' name='uploadssl'><button id='send' type='submit'>Send</button>"
    "</form><img src='http://10.200.1.1/logout' alt='' "
    "onload=\"document.title='logout tried'\" onerror=\"document.title='logout tried'\">"
    "</body></html>")


class Handler(BaseHTTPRequestHandler):
    def _answer(self, body, status=200):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _login_form(self, fields):
        first = {k: v[0] for k, v in fields.items()}
        action = html.escape(first.get("link-login-only", ""))
        orig = first.get("link-orig", "")
        dst = html.escape("http://" + orig + "/" if orig else "")
        error = html.escape(first.get("error", ""))
        self._answer(
            "<!DOCTYPE html><html><head><title>Hotspot login</title></head><body>"
            f"<h1>Hotspot login</h1><p id='error'>{error}</p>"
            f"<p>Your device: {html.escape(first.get('mac', ''))} at {html.escape(first.get('ip', ''))}</p>"
            f"<form method='get' action='{action}'>"
            "<input name='username' placeholder='user'> "
            "<input name='password' type='password' placeholder='password'> "
            f"<input type='hidden' name='dst' value='{dst}'>"
            "<button id='login' type='submit'>Log in</button></form></body></html>")

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/login":
            self._login_form(parse_qs(url.query, keep_blank_values=True))
        elif url.path == "/cross-site":
            self._answer(CROSS_SITE_PAGE)
        else:
            self._answer("<html><body><h1>outside web host</h1></body></html>")

    def do_POST(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace")
        if url.path == "/login":
            self._login_form(parse_qs(body, keep_blank_values=True))
        else:
            self._answer("<html><body><h1>outside web host</h1></body></html>")

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
