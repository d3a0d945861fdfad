#!/usr/bin/env python3
"""Keeps the machine busy the way other programs do: opens and closes
thousands of loopback connections a second (each takes a port of the
kernel's ephemeral range), until its time is up or it is stopped.

    python3 tests/busy_load.py [--seconds N] [--processes N]
"""
import argparse
import multiprocessing
import os
import signal
import socket
import struct
import sys
import time


def serve(listener, until):
    listener.settimeout(0.5)
    while time.monotonic() < until:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            continue
        conn.close()


def churn(port, until, counter):
    n = 0
    while time.monotonic() < until:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connected = False
        try:
            s.connect(("127.0.0.1", port))
            connected = True
        except OSError:
            time.sleep(0.01)
        finally:
            # An abortive close leaves no TIME_WAIT behind, so the load can
            # last; the port is taken again at once by the next connect.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        if connected:
            n += 1
            if n % 1000 == 0:
                with counter.get_lock():
                    counter.value += 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1800)
    parser.add_argument("--processes", type=int, default=2)
    args = parser.parse_args()
    until = time.monotonic() + min(args.seconds, 4 * 3600)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    port = listener.getsockname()[1]
    counter = multiprocessing.Value("q", 0)
    workers = [multiprocessing.Process(target=serve, args=(listener, until), daemon=True)
               for _ in range(2)]
    workers += [multiprocessing.Process(target=churn, args=(port, until, counter), daemon=True)
                for _ in range(args.processes)]
    for w in workers:
        w.start()
    # Stopped by a signal, it stops its workers too.
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    start = time.monotonic()
    last = 0
    try:
        while time.monotonic() < until:
            time.sleep(10)
            done = counter.value
            rate = (done - last) / 10
            last = done
            print("busy_load: %.0f connections a second (%.0f s)" % (rate, time.monotonic() - start),
                  file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pass
    for w in workers:
        w.terminate()
    for w in workers:
        w.join(5)


if __name__ == "__main__":
    main()
