#!/usr/bin/env python3
"""An HTTP proxy stand-in for the tests of the WSP library's proxy mode.

Listens on 127.0.0.1 on the port of "--port N" (without it, a free port) and
prints "LISTEN <port>" on stdout.
Requests carry absolute URIs, as sent to a proxy. Paths:

  /chunked      200 with the chunked body "hello world"
  /continue     100 Continue, then 200 "after continue"
  /echo         200 whose body is the request body; X-Request-Line holds the
                request line and X-Content-Type the request's Content-Type
  /close        200 without Content-Length, the body ended by closing

Connections are kept open between requests (HTTP/1.1) except after /close.
"""

import http.server
import socketserver
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def raw(self, data):
        self.wfile.write(data if isinstance(data, bytes) else data.encode("latin-1"))
        self.wfile.flush()

    def handle_any(self):
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if path == "/chunked":
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n")
        elif path == "/continue":
            self.raw("HTTP/1.1 100 Continue\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nafter continue")
        elif path == "/echo":
            head = ("HTTP/1.1 200 OK\r\nX-Request-Line: %s\r\nX-Content-Type: %s\r\n"
                    "Content-Length: %d\r\n\r\n" %
                    (self.requestline, self.headers.get("Content-Type", ""), len(body)))
            self.raw(head.encode("latin-1") + body)
        elif path == "/close":
            self.raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
            self.close_connection = True
        else:
            self.raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    do_GET = handle_any
    do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = Server(("127.0.0.1", port), Handler)
    print("LISTEN %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
