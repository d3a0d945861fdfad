#!/usr/bin/env python3
"""Kannel's WAP gateway (Debian package kannel: bearerbox and wapbox) for the
tests, started with a configuration of its own in a directory of the test.

Usage: kannel_peer.py DIR ADDRESS ADMIN_PORT WAPBOX_PORT

bearerbox takes WSP over WTP on ADDRESS, UDP port 9201 (kannel's fixed WDP
port); its administration and wapbox ports are the two given, on 127.0.0.1.
Prints "LISTEN 9201" once the wapbox has connected to the bearerbox, then
waits for its stdin to close and stops both. Their logs stay in DIR.
"""

import os
import signal
import subprocess
import sys
import time
import urllib.request

PASSWORD = "tirzeltest"


def main():
    directory, address, admin_port, wapbox_port = sys.argv[1:5]
    conf = os.path.join(directory, "kannel.conf")
    with open(conf, "w") as f:
        f.write(
            'group = core\n'
            'admin-port = %s\n'
            'admin-password = "%s"\n'
            'admin-interface = "127.0.0.1"\n'
            'wapbox-port = %s\n'
            'box-allow-ip = "127.0.0.1"\n'
            'wdp-interface-name = "%s"\n'
            'udp-allow-ip = "*.*.*.*"\n'
            'log-file = "%s"\n'
            'log-level = 0\n'
            'store-type = "file"\n'
            'store-location = "%s"\n'
            '\n'
            'group = wapbox\n'
            'bearerbox-host = "127.0.0.1"\n'
            'log-file = "%s"\n'
            'log-level = 0\n'
            'syslog-level = none\n'
            % (admin_port, PASSWORD, wapbox_port, address,
               os.path.join(directory, "bearerbox.log"),
               os.path.join(directory, "kannel.store"),
               os.path.join(directory, "wapbox.log")))
    quiet = open(os.path.join(directory, "kannel.out"), "w")
    bearerbox = subprocess.Popen(["/usr/sbin/bearerbox", conf], stdout=quiet, stderr=quiet,
                                 stdin=subprocess.DEVNULL)
    wapbox = None
    try:
        status_url = "http://127.0.0.1:%s/status.txt?password=%s" % (admin_port, PASSWORD)
        deadline = time.time() + 30
        while time.time() < deadline:
            if bearerbox.poll() is not None:
                sys.exit("bearerbox ended; see bearerbox.log")
            if wapbox is None:
                try:
                    urllib.request.urlopen(status_url, timeout=2).read()
                    wapbox = subprocess.Popen(["/usr/sbin/wapbox", conf], stdout=quiet,
                                              stderr=quiet, stdin=subprocess.DEVNULL)
                except OSError:
                    pass
            else:
                text = urllib.request.urlopen(status_url, timeout=2).read().decode("latin-1")
                if "wapbox" in text:
                    break
            time.sleep(0.1)
        else:
            sys.exit("the wapbox did not connect; see wapbox.log")
        print("LISTEN 9201", flush=True)
        sys.stdin.read()
    finally:
        for box in (wapbox, bearerbox):
            if box is not None and box.poll() is None:
                box.send_signal(signal.SIGTERM)
        for box in (wapbox, bearerbox):
            if box is None:
                continue
            try:
                box.wait(timeout=10)
            except subprocess.TimeoutExpired:
                box.kill()
                box.wait()


if __name__ == "__main__":
    main()
