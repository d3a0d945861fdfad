"""A mail host from aiosmtpd (Debian python3-aiosmtpd) on 127.0.0.1 for the
relay's mail queue test. aiosmtpd refuses a MAIL FROM that names no mailbox
(such as "<@relay.test>") with "553 5.1.3 Error: malformed address", as
mail hosts do, and takes the null path "<>".

  mail_host.py LOG_FILE STOP_FILE --port PORT

Prints "port=N" once it listens (or "skip=" and why), appends one JSON
object per line to LOG_FILE: {"command": ...} for each MAIL command, with
{"reply": ...} when it was refused, {"rcpt_refused": ...} for each RCPT
it refuses (every recipient "refused@..." gets "550 5.1.1"), and
{"mail_from": ..., "rcpt": [...]} for each message taken. Ends when STOP_FILE exists, or after 120 seconds.
"""
import json
import os
import sys
import threading
import time

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP
except ImportError:
    # The Debian package installs for the system's python3.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP
    except ImportError:
        print("skip=aiosmtpd is missing (Debian python3-aiosmtpd)", flush=True)
        sys.exit(0)

log_file, stop_file = sys.argv[1], sys.argv[2]
port = int(sys.argv[sys.argv.index("--port") + 1])
lock = threading.Lock()


def record(entry):
    with lock:
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class RecordingSMTP(SMTP):
    async def smtp_MAIL(self, arg):
        entry = {"command": "MAIL " + (arg or "")}
        replies = []
        push = self.push

        async def noted(status):
            replies.append(status)
            await push(status)

        self.push = noted
        try:
            await super().smtp_MAIL(arg)
        finally:
            self.push = push
        if replies and not replies[-1].startswith("250"):
            entry["reply"] = replies[-1]
        record(entry)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refused@"):
            record({"rcpt_refused": address})
            return "550 5.1.1 <%s>: mailbox unavailable" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record({"mail_from": envelope.mail_from, "rcpt": envelope.rcpt_tos})
        return "250 OK"


class RecordingController(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, **self.SMTP_kwargs)


controller = RecordingController(Handler(), hostname="127.0.0.1", port=port)
controller.start()
print("port=%d" % port, flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    time.sleep(0.05)
controller.stop()
