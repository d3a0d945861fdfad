"""An MM7 server on Python's http.server for the relay's process tests that
keeps what it is sent: every SubmitReq post is answered with a SubmitRsp of
StatusCode 1000 and a MessageID, and appended to LOG_FILE as one JSON object
a line: "content_type" (the post's Content-Type header) and "body" (its
bytes as Latin-1).

  mm7_content_peer.py LOG_FILE STOP_FILE [--port N]

Prints "port=N" once it listens on 127.0.0.1. Ends when STOP_FILE exists,
or after 120 seconds.
"""
import http.server
import json
import sys
import threading

import peer_server

log_file, stop_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()

ANSWER = (b'<?xml version="1.0"?><env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">'
          b'<env:Body><SubmitRsp><MM7Version>5.3.0</MM7Version><Status>'
          b'<StatusCode>1000</StatusCode><StatusText>Success</StatusText></Status>'
          b'<MessageID>peer-1</MessageID></SubmitRsp></env:Body></env:Envelope>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"content_type": self.headers.get("Content-Type", ""),
                                    "body": body.decode("latin-1")}) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


peer_server.serve(Handler, stop_file)
