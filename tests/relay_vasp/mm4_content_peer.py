"""Another operator's mail host from aiosmtpd (Debian python3-aiosmtpd) for
the relay's MM4 process tests: it takes every mail and appends it to
LOG_FILE as one JSON object a line: "rcpt" (the envelope's recipients) and
"data" (the mail as it arrived, as Latin-1).

  mm4_content_peer.py LOG_FILE STOP_FILE --port N

Prints "port=N" once it listens on 127.0.0.1 (or "skip=" and why). Ends
when STOP_FILE exists, or after 120 seconds.
"""
import json
import os
import sys
import threading
import time

try:
    from aiosmtpd.controller import Controller
except ImportError:
    # The Debian package installs for the system's python3.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from aiosmtpd.controller import Controller
    except ImportError:
        print("skip=aiosmtpd is missing (Debian python3-aiosmtpd)", flush=True)
        sys.exit(0)

log_file, stop_file = sys.argv[1], sys.argv[2]
port = int(sys.argv[sys.argv.index("--port") + 1])
lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"rcpt": envelope.rcpt_tos,
                                    "data": envelope.original_content.decode("latin-1")}) + "\n")
        return "250 OK"


controller = Controller(Handler(), hostname="127.0.0.1", port=port)
controller.start()
print("port=%d" % port, flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    time.sleep(0.05)
controller.stop()
