"""An HTTP server that answers each request with a canned answer, broken in
one way or another, chosen by the last three digits of the request's "To="
parameter:

  001  HTTP 200 with its body (the one sound answer)
  002  a status line without a code
  003  no HTTP at all, then the connection closed
  004  a Content-Length beyond what comes, then the connection closed
  005  a chunked body whose chunk size is beyond any bound
  006  a redirect to the same address, without end
  007  HTTP 200 whose headers never end, the connection closed

  broken_http_peer.py LOG_FILE STOP_FILE [--port N]

Prints "port=N" once it listens on 127.0.0.1 (port N when given, else a free
one). Appends each request line to
LOG_FILE. Ends when STOP_FILE exists, or after 120 seconds.

  broken_http_peer.py rcpt PORT USER PASSWORD FROM RCPT [RCPT ...]

logs in to the SMTP server on 127.0.0.1:PORT with Python's smtplib and
prints "rcpt=" with each recipient and the code the server answers it with.
"""
import os
import re
import smtplib
import socketserver
import sys
import threading
import time


def answers(port):
    loop = "http://127.0.0.1:%d/acct?To=%%2B447700900006&Again=1" % port
    return {
        "001": b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPreAuth=Yes",
        "002": b"HTTP/1.1\r\nContent-Length: 2\r\n\r\nOK",
        "003": b"Error 2 - accounting is down\r\n\r\n",
        "004": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nPreAuth=Yes",
        "005": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"FFFFFFFFFFFFFFFF\r\nPreAuth=Yes\r\n0\r\n\r\n",
        "006": b"HTTP/1.1 302 Found\r\nLocation: " + loop.encode() +
               b"\r\nContent-Length: 0\r\n\r\n",
        "007": b"HTTP/1.1 200 OK\r\n" + b"X-Padding: " + b"x" * 60000 + b"\r\n",
    }


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0]
        with lock:
            with open(log_file, "ab") as f:
                f.write(line + b"\n")
        found = re.search(rb"To=[^& ]*(\d{3})(?:[& ])", line)
        answer = answers(self.server.server_address[1]).get(
            found.group(1).decode() if found else "", b"HTTP/1.1 404 Not Found\r\n\r\n")
        self.request.sendall(answer)


def rcpt(port, user, password, sender, rcpts):
    with smtplib.SMTP("127.0.0.1", int(port), timeout=60) as smtp:
        smtp.login(user, password)
        smtp.mail(sender)
        for r in rcpts:
            code, _ = smtp.rcpt(r)
            print("rcpt=%s %d" % (r, code), flush=True)


if sys.argv[1] == "rcpt":
    rcpt(*sys.argv[2:6], sys.argv[6:])
    sys.exit(0)

log_file, stop_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()
port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
socketserver.ThreadingTCPServer.daemon_threads = True
socketserver.ThreadingTCPServer.allow_reuse_address = True
server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("port=%d" % server.server_address[1], flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    time.sleep(0.05)
server.shutdown()
