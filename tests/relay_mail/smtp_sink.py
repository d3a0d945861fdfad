"""An SMTP server from aiosmtpd (Debian python3-aiosmtpd) that takes mail for
the relay's SMTP client test.

  smtp_sink.py USER PASSWORD STOP_FILE PORT

Prints "port=N" once it listens on 127.0.0.1 port PORT, then, once STOP_FILE exists (or
after 60 seconds), one line per message: "mail=" and a JSON object with the
envelope sender, the recipients, the authenticated user and the content.
Prints "skip=1" when aiosmtpd cannot be imported.
"""
import json
import os
import sys
import time

try:
    import aiosmtpd  # noqa: F401
except ImportError:
    # The Debian package installs for the system's python3.
    sys.path.append("/usr/lib/python3/dist-packages")
try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword
except ImportError:
    print("skip=1", flush=True)
    sys.exit(0)

user, password, stop_file = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3]
port = int(sys.argv[4])
received = []


class Handler:
    async def handle_DATA(self, server, session, envelope):
        received.append({
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "user": session.auth_data.decode() if session.auth_data else "",
            "content": envelope.original_content.decode("latin-1"),
        })
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
          and auth_data.login == user and auth_data.password == password)
    return AuthResult(success=ok, auth_data=auth_data.login if ok else None)


controller = Controller(Handler(), hostname="127.0.0.1", port=port,
                        authenticator=authenticator, auth_require_tls=False)
controller.start()
print("port=%d" % port, flush=True)
deadline = time.monotonic() + 60
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    time.sleep(0.05)
controller.stop()
for mail in received:
    print("mail=" + json.dumps(mail), flush=True)
