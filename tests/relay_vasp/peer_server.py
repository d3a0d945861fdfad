"""What the relay's peer scripts share: serving a handler on 127.0.0.1."""
import http.server
import os
import threading
import time


def serve(handler, stop_file):
    """Serves handler on a free port of 127.0.0.1, prints "port=N", and ends
    when stop_file exists, or after 120 seconds."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port=%d" % server.server_address[1], flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()
