#!/usr/bin/env python3
"""A small HTTP (or HTTPS) server for the tests of the gateway's HTTP client.

Usage: http_peer.py PORT_FILE [--tls CERT KEY] [--log FILE] [--busy FILE] [--as FILE]
                    [--bind ADDRESS] [--port PORT] [--connections FILE] [--served FILE]

Listens on 127.0.0.1 (or ADDRESS; 0.0.0.0 for every address) on a free port
(or PORT) and writes the port number to PORT_FILE. With --log, the request
line and headers of every request are appended to FILE; with --connections,
the address of every connection accepted, one a line, whether or not a
request follows; with --served, the request line of every request /hold
served ("served ...") or dropped ("dropped ..."). Paths:

  /echo...            200 with the request line and headers as the body
  /chunked            200 with a chunked body "hello world"
  /badchunk           200 with an invalid chunked body
  /redirect/N         302 to /redirect/N-1 on this server; /redirect/0 is 200
  /redirect-to/T      302 to T (percent-decoded)
  /nocontent          204 without a body
  /close              200 without Content-Length, the body ended by closing
  /stall              200 without Content-Length, part of a body, then silence
  /continue           100 Continue, then a 200
  /status/N           status N with a short body
  /say/T              200 with T (percent-decoded) as the body
  /big                200 announcing a body of 1 GiB, then silence
  /tinychunks/N       200 with a chunked body of N bytes "x", each a chunk of its
                      own, sent a few kilobytes at a time
  /halfrecord         200 "Message Submitted" written as one TLS record of which
                      only the first half is sent, then silence until the
                      client closes (plain HTTP: the first half of that answer)
  /trickle            200 announcing a body of 100000 bytes, then one byte a
                      second until the client closes
  /late/N             200 "Message Submitted" after N seconds of silence
  /after/FILE         200 "Message Submitted" once FILE (an absolute path) no
                      longer exists, silence until then
  /hold/FILE          the same, as the gateway serves a request it put off:
                      one whose client went meanwhile is dropped unserved
  /accounting/PATH    as the relay's accounting callback: a pre-authorisation
                      (PreAuth=Yes in the query) is answered 200 "ok" at once,
                      any other request as /PATH (/accounting/ as "/", so as
                      the file given with --as says: /hold/FILE holds the
                      events' answers until the test lets them go)
  /                   200 "Message Submitted", as the gateway's submission page;
                      503 while the file given with --busy exists, and as the
                      path that the file given with --as holds (such as
                      /trickle) while that file exists

With ?keep=1 the connection stays open after the answer (the client must
frame the answer without waiting for the close).
"""

import http.server
import os
import select
import socket
import socketserver
import ssl
import sys
import time
import threading
import urllib.parse


def raw_head(handler):
    return (handler.requestline + "\r\n" + str(handler.headers)).replace("\n", "\r\n").replace(
        "\r\r\n", "\r\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None
    served_file = None
    busy_file = None
    as_file = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, content_type="text/plain", extra=()):
        data = body.encode("latin-1") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def raw(self, data):
        self.wfile.write(data.encode("latin-1"))
        self.wfile.flush()

    def client_gone(self):
        # The client sends nothing after its request: readable means closed.
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def note_served(self, word):
        if Handler.served_file:
            with Handler.log_lock, open(Handler.served_file, "a", encoding="latin-1") as f:
                f.write("%s %s\n" % (word, self.requestline))

    def wait_for_close(self):
        # Silence: read until the client gives up and closes.
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        if Handler.log_file:
            with Handler.log_lock, open(Handler.log_file, "a", encoding="latin-1") as f:
                f.write(raw_head(self))
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/accounting/"):
            if "PreAuth=Yes" in url.query.split("&"):
                self.answer(200, "ok")
                return
            path = path[len("/accounting"):]
        if path == "/" and Handler.as_file:
            try:
                with open(Handler.as_file, encoding="latin-1") as f:
                    path = f.read().strip() or path
            except OSError:
                pass
        keep = "keep=1" in url.query
        host = "127.0.0.1:%d" % self.server.server_address[1]
        if path.startswith("/echo"):
            self.answer(200, raw_head(self))
        elif path == "/chunked":
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n")
        elif path == "/badchunk":
            self.raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhelloXX3\r\nabc\r\n0\r\n\r\n")
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n > 0:
                self.answer(302, "moved", extra=[("Location",
                                                  "http://%s/redirect/%d" % (host, n - 1))])
            else:
                self.answer(200, "arrived")
        elif path.startswith("/redirect-to/"):
            target = urllib.parse.unquote(path[len("/redirect-to/"):])
            self.answer(302, "moved", extra=[("Location", target)])
        elif path == "/nocontent":
            self.raw("HTTP/1.1 204 No Content\r\nServer: peer\r\n\r\n")
        elif path == "/close":
            self.raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end")
            self.close_connection = True
            return
        elif path == "/stall":
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart of")
            self.wait_for_close()
            return
        elif path == "/continue":
            self.raw("HTTP/1.1 100 Continue\r\n\r\n")
            self.answer(200, "after continue")
        elif path.startswith("/status/"):
            self.answer(int(path[len("/status/"):]), "status body")
        elif path.startswith("/say/"):
            self.answer(200, urllib.parse.unquote(path[len("/say/"):]))
        elif path == "/trickle":
            self.raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            try:
                for _ in range(100000):
                    time.sleep(1)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        elif path.startswith("/late/"):
            time.sleep(float(path[len("/late/"):]))
            self.answer(200, "Message Submitted")
        elif path.startswith("/after/"):
            held = path[len("/after"):]
            while os.path.exists(held):
                time.sleep(0.1)
            self.answer(200, "Message Submitted")
        elif path.startswith("/hold/"):
            held = path[len("/hold"):]
            while os.path.exists(held):
                time.sleep(0.1)
            if self.client_gone():
                self.note_served("dropped")
                self.close_connection = True
                return
            # Noted before the answer, so that whoever sees the answer's
            # effects finds the note.
            self.note_served("served")
            self.answer(200, "Message Submitted")
        elif path == "/":
            if Handler.busy_file and os.path.exists(Handler.busy_file):
                self.answer(503, "Service Unavailable")
            else:
                self.answer(200, "Message Submitted")
        elif path.startswith("/tinychunks/"):
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n")
            left = int(path[len("/tinychunks/"):])
            piece = b"1\r\nx\r\n" * 700  # about 4 KB a write
            try:
                while left > 0:
                    n = min(left, 700)
                    self.wfile.write(piece[:6 * n])
                    self.wfile.flush()
                    left -= n
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        elif path == "/halfrecord":
            answer = (b"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nMessage Submitted")
            if isinstance(self.connection, ssl.SSLSocket):
                # The header of an application data record of 16 KB, and the
                # first part of it: the client cannot read it until the rest
                # comes, which it never does.
                os.write(self.connection.fileno(), b"\x17\x03\x03\x40\x00" + answer)
            else:
                self.wfile.write(answer[:len(answer) // 2])
                self.wfile.flush()
            self.wait_for_close()
            return
        elif path == "/big":
            self.raw("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")
            self.wait_for_close()
            return
        else:
            self.answer(404, "not here")
        if keep:
            self.wait_for_close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    connections_file = None

    def verify_request(self, request, client_address):
        if Server.connections_file:
            with open(Server.connections_file, "a") as f:
                f.write("connection from %s\n" % client_address[0])
        return True


def main():
    args = sys.argv[1:]
    port_file = args.pop(0)
    context = None
    address = "127.0.0.1"
    port = 0
    while args:
        option = args.pop(0)
        if option == "--port":
            port = int(args.pop(0))
        elif option == "--tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.pop(0), args.pop(0))
        elif option == "--log":
            Handler.log_file = args.pop(0)
        elif option == "--busy":
            Handler.busy_file = args.pop(0)
        elif option == "--as":
            Handler.as_file = args.pop(0)
        elif option == "--bind":
            address = args.pop(0)
        elif option == "--port":
            port = int(args.pop(0))
        elif option == "--connections":
            Server.connections_file = args.pop(0)
        elif option == "--served":
            Handler.served_file = args.pop(0)
    server = Server((address, port), Handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
