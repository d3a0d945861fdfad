"""A TLS server for the tests of the relay's mail readers, on Python's ssl.

  tls_line_peer.py CERT KEY

Prints "port=N" once it listens on 127.0.0.1. Each client sends one line
after the handshake, which tells what it gets:

  half   the first part of a TLS record of 16 KB (then prints "sent half"),
         then silence until the client closes
  whole  "250 ok" and its line end, and "." and its line end, in three TLS
         records, then silence until the client closes

Ends when it is killed, or after 300 seconds.
"""
import os
import select
import socket
import ssl
import sys
import threading
import time


def serve(raw, context):
    try:
        conn = context.wrap_socket(raw, server_side=True)
        line = b""
        while not line.endswith(b"\n"):
            piece = conn.recv(64)
            if not piece:
                return
            line += piece
        if line.strip() == b"half":
            os.write(conn.fileno(), b"\x17\x03\x03\x40\x00" + b"250 ha")
            print("sent half", flush=True)
        else:
            for part in (b"25", b"0 ok\r\n", b".\r\n"):
                conn.sendall(part)
        while conn.recv(64):
            pass
    except OSError:
        pass
    finally:
        raw.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("port=%d" % server.getsockname()[1], flush=True)
    end = time.monotonic() + 300
    while time.monotonic() < end:
        ready, _, _ = select.select([server], [], [], 1)
        if ready:
            raw, _ = server.accept()
            threading.Thread(target=serve, args=(raw, context), daemon=True).start()


main()
