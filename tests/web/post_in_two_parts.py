"""An HTTP client that sends its request in two parts: the first part, then,
once the server has read every byte of it, the rest (as a client does whose
body is made, or arrives, after its headers were sent). Prints the answer
the server sent before it closed the connection.

    python3 post_in_two_parts.py <port> <tls: 0 or 1> <request file> <split>

<split> is the offset at which the request is cut.
"""
import socket
import ssl
import sys
import time

DEADLINE_SECONDS = 30


def port_of(address):
    return int(address.split(":")[1], 16)


def queues(local_port, remote_port):
    """tx_queue and rx_queue of the loopback connection with those ports."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if port_of(fields[1]) == local_port and port_of(fields[2]) == remote_port:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def server_has_read_all(own_port, server_port):
    """The server acknowledged what this side sent, and read it all (or has
    closed its end)."""
    own = queues(own_port, server_port)
    theirs = queues(server_port, own_port)
    if own is None or theirs is None:
        return True
    return own[0] == 0 and theirs[1] == 0


def main():
    port, tls, request_file, split = sys.argv[1:5]
    port, split = int(port), int(split)
    with open(request_file, "rb") as f:
        request = f.read()
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    own_port = conn.getsockname()[1]
    if tls == "1":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = context.wrap_socket(conn)
    conn.sendall(request[:split])
    end = time.monotonic() + DEADLINE_SECONDS
    while (split < len(request) and not server_has_read_all(own_port, port)
           and time.monotonic() < end):
        time.sleep(0.01)
    try:
        conn.sendall(request[split:])
    except OSError:
        pass  # the server answered and closed already
    answer = b""
    while True:
        try:
            data = conn.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not data:
            break
        answer += data
    sys.stdout.buffer.write(answer)


main()
