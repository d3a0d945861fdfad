"""An EAIF peer for the relay's process tests, on Python's http.server: it
takes the relay's posts of m-send-req PDUs and answers each with HTTP 200 and
an m-send-conf.

  eaif_peer.py LOG_FILE STOP_FILE [--port N]

Prints "port=N" once it listens on 127.0.0.1. The X-Mms-Response-Status of
the answer depends on the recipient the posted PDU names: +4470084 gets 0x84
(refused: sending address unresolved), +4470192 gets 0xC0 (transient
failure), any other 0x80 (Ok). Appends one line per post to LOG_FILE: the
path, the status given in hexadecimal and the posted recipients. Ends when
STOP_FILE exists, or after 120 seconds.
"""
import http.server
import re
import sys
import threading

import peer_server

log_file, stop_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()
STATUS = {b"+4470084": 0x84, b"+4470192": 0xC0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        # To (0x97) fields of the m-send-req: the address up to its NUL.
        recipients = re.findall(rb"\x97([^\x00]*)\x00", body)
        status = 0x80
        for r in recipients:
            status = STATUS.get(r.split(b"/")[0], status)
        with lock:
            with open(log_file, "a", encoding="latin-1") as f:
                f.write("%s %02X %s\n" % (self.path, status,
                                         b",".join(recipients).decode("latin-1")))
        # m-send-conf: message type, transaction id, version, response status,
        # message id.
        conf = (b"\x8C\x81\x98T1\x00\x8D\x90\x92" + bytes([status]) +
                b"\x8Bpeer-id\x00")
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.wap.mms-message")
        self.send_header("Content-Length", str(len(conf)))
        self.end_headers()
        self.wfile.write(conf)

    def log_message(self, *args):
        pass


peer_server.serve(Handler, stop_file)
