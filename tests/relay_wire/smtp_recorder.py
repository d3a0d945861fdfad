"""An outside mail host for the relay's process tests: a plain SMTP server on
127.0.0.1 written with the standard library only, which records what reaches
it exactly as a mail host would see it.

  smtp_recorder.py LOG_FILE STOP_FILE [--port N]

Prints "port=N" once it listens (on port N when given, else on a free one).
Every command line and every message is appended to LOG_FILE as one JSON
object per line: {"session": n, "command": line} or {"session": n, "data":
text} (the data with its transparency dots removed, as a mail host reads it). Ends when STOP_FILE exists, or after 120
seconds.
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time

log_file, stop_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()
sessions = [0]


def record(entry):
    with lock:
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Session(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def handle(self):
        with lock:
            sessions[0] += 1
            number = sessions[0]
        self.reply("220 outside.example ready")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            record({"session": number, "command": line})
            verb = line[:4].upper()
            if verb == "DATA":
                self.reply("354 go ahead")
                lines = []
                while True:
                    raw = self.rfile.readline()
                    if not raw:
                        return
                    text = raw.decode("latin-1")
                    if text in (".\r\n", ".\n"):
                        break
                    if text.startswith("."):
                        text = text[1:]
                    lines.append(text)
                record({"session": number, "data": "".join(lines)})
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("250 ok")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
server = Server(("127.0.0.1", port), Session)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("port=%d" % server.server_address[1], flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    time.sleep(0.05)
server.shutdown()
