#!/usr/bin/env python3
"""An SMS provider's web server for the tests of the gateway's HTTP links.

Usage: provider.py PORT_FILE LOG_FILE [--port N]

Listens on 127.0.0.1 on port N (without it, a free port), writes the port
number to PORT_FILE once it listens and
appends the request line and headers of every request to LOG_FILE, followed
by a line "ARGS " and the query as Python's urllib.parse decodes it (JSON in
UTF-8, each name with the list of its values). A path
that begins with /fail is answered with status 500; any other request with
200 and the body "MessageID=P<n>." (n counts the successful answers).
"""

import http.server
import json
import os
import socketserver
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None
    lock = threading.Lock()
    served = 0

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        head = (self.requestline + "\r\n" + str(self.headers)).replace("\r\n", "\n")
        query = urllib.parse.urlsplit(self.path).query
        args = urllib.parse.parse_qs(query, keep_blank_values=True, encoding="utf-8",
                                     errors="replace")
        line = "ARGS " + json.dumps(args, ensure_ascii=False) + "\r\n"
        with Handler.lock:
            with open(Handler.log_file, "ab") as f:
                f.write(head.replace("\n", "\r\n").encode("latin-1") + line.encode("utf-8"))
            if self.path.startswith("/fail"):
                status, body = 500, "failed"
            else:
                Handler.served += 1
                status, body = 200, "MessageID=P%d." % Handler.served
        data = body.encode("latin-1")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, Handler.log_file = sys.argv[1], sys.argv[2]
    open(Handler.log_file, "a").close()
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = Server(("127.0.0.1", port), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
