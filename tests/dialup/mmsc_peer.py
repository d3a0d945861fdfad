#!/usr/bin/env python3
"""An operator's MMS server for the tests: serves stored messages and takes
acknowledgements, over HTTP on 127.0.0.1.

Usage: mmsc_peer.py DIR [--port N]   (without a port, a free one)

GET /<name> answers 200 with DIR/<name> as application/vnd.wap.mms-message
(404 when there is no such file); POST answers 200 with DIR/<name> as
application/vnd.wap.mms-message when there is such a file, else 204.
Prints "LISTEN <port>" once listening, then "GET <path>" and
"POST <path> <body in hex>" for every request. Ends when stdin closes.
"""

import http.server
import os
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        path = os.path.join(sys.argv[1], os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.wap.mms-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        print("POST %s %s" % (self.path, body.hex()), flush=True)
        path = os.path.join(sys.argv[1], os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_response(204)
            self.end_headers()
            return
        with open(path, "rb") as f:
            answer = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.wap.mms-message")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("LISTEN %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
