#!/usr/bin/env python3
"""Keeps the machine busy the way other programs do: opens and closes
thousands of loopback connections a second from 127.0.0.2 to 127.0.0.9 (each
takes a port of the kernel's ephemeral range), until its time is up or it is
stopped. About a quarter of them are closed normally by the client, which
leaves the client's port in TIME_WAIT for a minute, as most clients do; the
rest are reset, which leaves nothing behind.

    python3 tests/busy_load.py [--seconds N] [--rate N] [--processes N]

Every ten seconds it prints the connections made in the last ten seconds and
the sockets in TIME_WAIT.
"""
import argparse
import multiprocessing
import selectors
import signal
import socket
import struct
import sys
import time

# Each client binds its source address, and with it a port of the ephemeral
# range that no other socket of that address holds, TIME_WAIT included.
SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]
NORMAL_EVERY = 4  # one connection in four is closed normally


def serve(listener, until):
    """Takes connections and closes each once its client has closed or reset
    it: the client closes first, so the TIME_WAIT stays on the client's side."""
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while time.monotonic() < until:
        for key, _ in sel.select(0.5):
            if key.fileobj is listener:
                while True:
                    try:
                        conn, _ = listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()


def churn(port, rate, index, until, counter):
    """Connects at rate connections a second, closing one in NORMAL_EVERY
    normally and resetting the others."""
    linger_reset = struct.pack("ii", 1, 0)
    n = 0
    reported = 0
    start = time.monotonic()
    while time.monotonic() < until:
        # Keeps to the rate: ahead of it, waits.
        ahead = n / rate - (time.monotonic() - start)
        if ahead > 0.005:
            time.sleep(ahead)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((SOURCES[(index + n) % len(SOURCES)], 0))
            s.connect(("127.0.0.1", port))
            n += 1
            if n % NORMAL_EVERY != 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger_reset)
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger_reset)
            time.sleep(0.01)
        finally:
            s.close()
        if n - reported >= 100:
            with counter.get_lock():
                counter.value += n - reported
            reported = n


def time_wait_sockets():
    """Sockets in TIME_WAIT on this machine (the "tw" count of sockstat)."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("tw") + 1])
    except (OSError, ValueError, IndexError):
        pass
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1800)
    parser.add_argument("--rate", type=float, default=2800, help="connections a second")
    parser.add_argument("--processes", type=int, default=4, help="connecting processes")
    args = parser.parse_args()
    until = time.monotonic() + min(args.seconds, 4 * 3600)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    port = listener.getsockname()[1]
    counter = multiprocessing.Value("q", 0)
    processes = max(1, args.processes)
    workers = [multiprocessing.Process(target=serve, args=(listener, until), daemon=True)
               for _ in range(2)]
    workers += [multiprocessing.Process(target=churn,
                                        args=(port, args.rate / processes, i, until, counter),
                                        daemon=True)
                for i in range(processes)]
    for w in workers:
        w.start()
    listener.close()

    # Stopped by a signal, it stops its workers too.
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    start = time.monotonic()
    last = 0
    try:
        while time.monotonic() < until:
            time.sleep(min(10, max(0, until - time.monotonic())))
            done = counter.value
            print("busy_load: %.0f connections a second, %d sockets in TIME_WAIT (%.0f s)"
                  % ((done - last) / 10, time_wait_sockets(), time.monotonic() - start),
                  file=sys.stderr, flush=True)
            last = done
    except KeyboardInterrupt:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    for w in workers:
        w.terminate()
    for w in workers:
        w.join(5)


if __name__ == "__main__":
    main()
