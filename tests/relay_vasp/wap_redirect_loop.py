"""A broken WAP gateway for the relay's process tests: it answers every WSP
Connect (a WTP Invoke) with a Result carrying a WSP Redirect back to itself,
so that no session is ever opened.

  wap_redirect_loop.py LOG_FILE STOP_FILE [--port N]

Prints "port=N" once it listens on UDP 127.0.0.1 (port N when given, else a
free one). Appends "connect <tid>"
to LOG_FILE for every Connect taken. Ends when STOP_FILE exists, or after
120 seconds.
"""
import os
import socket
import sys
import time

log_file, stop_file = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
given = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
sock.bind(("127.0.0.1", given))
sock.settimeout(0.05)
port = sock.getsockname()[1]
print("port=%d" % port, flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    try:
        data, peer = sock.recvfrom(65536)
    except socket.timeout:
        continue
    # WTP Invoke (PDU type 1) whose WSP PDU is a Connect (0x01).
    if len(data) < 5 or (data[0] >> 3) & 0x0F != 1 or data[4] != 0x01:
        continue
    tid = ((data[1] & 0x7F) << 8) | data[2]
    with open(log_file, "a") as f:
        f.write("connect %d\n" % tid)
    # Result (TTR) for the initiator's TID, then the Redirect: flags,
    # port present with a 4-octet address, the port, 127.0.0.1.
    result = bytes([0x12, 0x80 | (tid >> 8), tid & 0xFF, 0x03, 0x80, 0x40 | 4,
                    port >> 8, port & 0xFF, 127, 0, 0, 1])
    sock.sendto(result, peer)
