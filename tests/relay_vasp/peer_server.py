"""What the relay's peer scripts share: serving a handler on 127.0.0.1."""
import http.server
import os
import ssl
import sys
import threading
import time


def serve(handler, stop_file):
    """Serves handler on 127.0.0.1, on the port of the script's "--port N"
    (without it, a free port), over TLS with the script's "--tls CERT KEY"
    (PEM files), prints "port=N", and ends when stop_file exists, or after
    120 seconds."""
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    if "--tls" in sys.argv:
        at = sys.argv.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port=%d" % server.server_address[1], flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.shutdown()
