"""An HTTPS file server for the updater's tests.

Usage: https_server.py CERT KEY DIR [REQUESTS]. Listens on 127.0.0.1 on a free port,
prints the port on a line of its own, appends the path of every request it is sent to the
file REQUESTS (one a line, before it answers), and serves the files of DIR under a first
path segment that says how:
  /plain/NAME          the file with its Content-Length
  /unsized/NAME        the file in 1,000-byte writes, without Content-Length, ended by
                       closing the connection
  /stall/NAME          the Content-Length and the first half of the file, then nothing
  /redirect-http/NAME  a redirect to the same file over plain HTTP
  /redirect-loop/NAME  a redirect to itself
"""

import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.server.requests:
            with open(self.server.requests, "a") as f:
                f.write(self.path + "\n")
        mode, _, name = self.path.lstrip("/").partition("/")
        if mode == "redirect-http":
            return self.redirect(f"http://127.0.0.1:{self.server.server_port}/plain/{name}")
        if mode == "redirect-loop":
            return self.redirect(self.path)
        try:
            with open(os.path.join(self.server.root, os.path.basename(name)), "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "unsized":
            self.send_header("Connection", "close")
            self.end_headers()
            for start in range(0, len(data), 1000):
                self.wfile.write(data[start:start + 1000])
                self.wfile.flush()
                time.sleep(0.002)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(120)
            return
        self.wfile.write(data)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    cert, key, root = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    server.requests = sys.argv[4] if len(sys.argv) > 4 else None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


main()
