"""An HTTP client that sends a request's head, waits for leave to send its
body as a client with "Expect: 100-continue" does, and prints every answer
the server sent before it closed the connection.

    python3 expect_continue_client.py <port> <head file> <body file>

Once the head is sent it waits up to 30 seconds for the server's first
answer. A "100" answer is followed by the body; a final answer ends the
request unsent. When nothing comes in that time, the line "no answer to
the head" is printed and the body is sent anyway.
"""
import socket
import sys
import time

WAIT_SECONDS = 30


def main():
    port, head_file, body_file = sys.argv[1:4]
    with open(head_file, "rb") as f:
        head = f.read()
    with open(body_file, "rb") as f:
        body = f.read()
    conn = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    conn.sendall(head)
    answer = b""
    end = time.monotonic() + WAIT_SECONDS
    conn.settimeout(0.1)
    while b"\r\n\r\n" not in answer and time.monotonic() < end:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        answer += data
    conn.settimeout(60)
    if b"\r\n\r\n" not in answer:
        sys.stdout.buffer.write(b"no answer to the head\n")
    if b"\r\n\r\n" not in answer or answer.startswith(b"HTTP/1.1 100"):
        try:
            conn.sendall(body)
        except OSError:
            pass  # the server answered and closed already
    while True:
        try:
            data = conn.recv(65536)
        except OSError:
            break
        if not data:
            break
        answer += data
    sys.stdout.buffer.write(answer)


main()
