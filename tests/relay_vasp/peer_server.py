"""What the relay's peer scripts share: serving a handler on 127.0.0.1."""
import http.server
import os
import sys
import threading
import time


def serve(handler, stop_file):
    """Serves handler on 127.0.0.1, on the port of the script's "--port N"
    (without it, a free port), prints "port=N", and ends when stop_file
    exists, or after 120 seconds."""
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port=%d" % server.server_address[1], flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()
