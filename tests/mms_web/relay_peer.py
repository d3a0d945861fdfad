#!/usr/bin/env python3
"""A stand-in for the MMS relay's web port in the tests of the gateway's MMS
submission: it takes the gateway's POST of a binary MMS and serves files.

Usage: relay_peer.py PORT_FILE DIR [--port N]

Listens on 127.0.0.1 on port N (without it, a free port) and writes the port
number to PORT_FILE once it listens.

  POST ...   the request line and headers are written to DIR/post<N>.head and
             the body to DIR/post<N>.bin (N counts from 1). The answer's
             status is the number in DIR/status (200 when missing); when
             DIR/message_id exists the answer carries an m-send-conf whose
             Message-ID is that text. While DIR/hold_posts exists, a POST
             is answered only once DIR/release exists (for a minute at most);
             DIR/held is written when such a request arrives.
  GET /path  the file DIR/files/path, with a content type by its extension
             (.mms: application/vnd.wap.mms-message, .html: text/html,
             .jpg: image/jpeg, else application/octet-stream); 404 when
             missing. A path that begins "hold/" is answered only once the
             file DIR/release exists (for a minute at most); DIR/held is
             written when such a request arrives. A path "trickle/MS/path"
             serves the file DIR/files/path with its whole length announced
             and sends it one byte every MS milliseconds.
"""

import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

TYPES = {
    ".mms": "application/vnd.wap.mms-message",
    ".html": "text/html",
    ".jpg": "image/jpeg",
}


def read_text(path, default):
    try:
        with open(path, "r", encoding="latin-1") as f:
            return f.read().strip()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    directory = "."
    lock = threading.Lock()
    posts = 0

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hold(self, what):
        with open(os.path.join(self.directory, "held"), "w") as f:
            f.write(what)
        release = os.path.join(self.directory, "release")
        end = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < end:
            time.sleep(0.05)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        with Handler.lock:
            Handler.posts += 1
            n = Handler.posts
        head = self.requestline + "\r\n" + "".join(
            "%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        base = os.path.join(self.directory, "post%d" % n)
        with open(base + ".bin", "wb") as f:
            f.write(body)
        with open(base + ".head", "w", encoding="latin-1") as f:
            f.write(head)
        if os.path.exists(os.path.join(self.directory, "hold_posts")):
            self.hold("post%d" % n)
        status = int(read_text(os.path.join(self.directory, "status"), "200"))
        message_id = read_text(os.path.join(self.directory, "message_id"), None)
        if message_id is None:
            self.answer(status, b"", "text/plain")
            return
        # m-send-conf: message type, transaction id, version, response
        # status Ok, Message-ID.
        conf = (bytes([0x8C, 0x81, 0x98]) + b"T1\x00" + bytes([0x8D, 0x90, 0x92, 0x80, 0x8B]) +
                message_id.encode("latin-1") + b"\x00")
        self.answer(status, conf, "application/vnd.wap.mms-message")

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        if path.startswith("hold/"):
            self.hold(path)
        pause = None
        if path.startswith("trickle/"):
            _, ms, path = path.split("/", 2)
            pause = int(ms) / 1000.0
        full = os.path.normpath(os.path.join(self.directory, "files", path))
        root = os.path.normpath(os.path.join(self.directory, "files"))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            self.answer(404, b"not found", "text/plain")
            return
        with open(full, "rb") as f:
            data = f.read()
        ext = os.path.splitext(full)[1].lower()
        content_type = TYPES.get(ext, "application/octet-stream")
        if pause is None:
            self.answer(200, data, content_type)
            return
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.flush()
            for i in range(len(data)):
                time.sleep(pause)
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except OSError:
            pass  # the client went


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, directory = sys.argv[1], sys.argv[2]
    Handler.directory = directory
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = Server(("127.0.0.1", port), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
