"""Python's smtplib as a mail client of the relay's SMTP server.

  smtp_client.py PORT USER PASSWORD FROM TO MESSAGE_FILE

USER "-" sends without logging in. Prints "refused=" and the refused
recipients (a dict), or "error=" and the exception.
"""
import smtplib
import sys

port, user, password, sender, recipient, message_file = sys.argv[1:7]
with open(message_file, "rb") as f:
    message = f.read()
try:
    with smtplib.SMTP("127.0.0.1", int(port), timeout=30) as client:
        client.ehlo("client.example")
        if user != "-":
            client.login(user, password)
        refused = client.sendmail(sender, [recipient], message)
    print("refused=%s" % refused, flush=True)
except Exception as e:  # noqa: BLE001 - the test reads what failed
    print("error=%r" % (e,), flush=True)
