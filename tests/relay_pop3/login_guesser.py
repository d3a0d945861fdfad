"""Guesses passwords at the relay for a while, from one client address.

  login_guesser.py pop3 SOURCE PORT USER PASSWORD SECONDS
      logs in with Python's poplib as USER with PASSWORD, again and again on
      new connections bound to SOURCE, for SECONDS
  login_guesser.py curl SOURCE URL USER PASSWORD SECONDS
      fetches URL with curl and Basic credentials USER:PASSWORD, again and
      again from SOURCE (curl --interface), for SECONDS
  login_guesser.py smtp SOURCE PORT USER PASSWORD SECONDS
      logs in with Python's smtplib (AUTH LOGIN) as USER with PASSWORD, again
      and again on new sessions from SOURCE, for SECONDS

A "#" in PASSWORD is replaced by the number of the try, so that each try is
a new password (a guesser's; without it, the same password again and again,
as a client with a stale one). A further argument PARALLEL runs that many
guessers side by side (each one try at a time). Prints "refused=N
accepted=M": the answers that came within the time. A try still unanswered
when the time is up, or told to come back later (the server had no room to
wait with its answer), is given up and not counted.
"""
import poplib
import smtplib
import socket
import subprocess
import sys
import threading
import time


class BoundPop3(poplib.POP3):
    """poplib's client on a connection from the given local address."""

    def __init__(self, source, port, timeout):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self.source, 0))


def pop3_try(source, port, user, password, left):
    try:
        p = BoundPop3(source, int(port), left)
        p.user(user)
        p.pass_(password)
    except poplib.error_proto as e:
        line = e.args[0] if e.args else b""
        line = line.encode() if isinstance(line, str) else line
        return None if b"[SYS/TEMP]" in line else "refused"
    except OSError:
        return None  # no answer in time
    p.quit()
    return "accepted"


def smtp_try(source, port, user, password, left):
    try:
        s = smtplib.SMTP("127.0.0.1", int(port), timeout=left, source_address=(source, 0))
    except OSError:
        return None
    try:
        s.login(user, password)
    except smtplib.SMTPAuthenticationError as e:
        return None if e.smtp_code == 421 else "refused"
    except (OSError, smtplib.SMTPException):
        return None
    finally:
        s.close()
    return "accepted"


def curl_try(source, url, user, password, left):
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", source,
         "--max-time", "%.2f" % left, "-u", "%s:%s" % (user, password), url],
        capture_output=True, text=True).stdout
    if out == "401":
        return "refused"
    if out in ("", "000", "503"):
        return None
    return "accepted"


def main():
    mode, source, target, user, password, seconds = sys.argv[1:7]
    parallel = int(sys.argv[7]) if len(sys.argv) > 7 else 1
    attempt = {"pop3": pop3_try, "smtp": smtp_try, "curl": curl_try}[mode]
    end = time.monotonic() + float(seconds)
    counts = {"refused": 0, "accepted": 0}
    lock = threading.Lock()
    tries = [0]

    def guesser():
        while True:
            left = end - time.monotonic()
            if left <= 0.05:
                break
            with lock:
                tries[0] += 1
                tried = password.replace("#", str(tries[0]))
            result = attempt(source, target, user, tried, left)
            if result and time.monotonic() <= end:
                with lock:
                    counts[result] += 1

    threads = [threading.Thread(target=guesser) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("refused=%d accepted=%d" % (counts["refused"], counts["accepted"]))


main()
