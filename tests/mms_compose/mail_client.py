"""Sends one mail to the relay's SMTP server with Python's smtplib (AUTH
LOGIN), the kind of mail named on the command line:

  mail_client.py PORT USER PASSWORD KIND FROM RCPT [RCPT ...]

  picture          a text and a JPEG picture
  many-parts       a text and 130 GIF pictures, more parts than an MMS carries
  dots             a text whose lines begin with dots: one holding only ".",
                   one starting ".x" (smtplib doubles them on the wire)
  delivery-report  an MM4 delivery report of another relay (status Retrieved)
  read-report      an MM4 read reply report of another relay (status Read)

Prints "refused=" and the recipients the server refused ({} when none).
"""
import email.policy
import smtplib
import sys
from email.message import EmailMessage

JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 8
GIF = b"GIF89a" + bytes(26)


def mail(kind, sender, rcpts):
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = ", ".join(rcpts)
    msg["Date"] = "Mon, 1 Jan 2024 11:00:00 +0100"
    if kind == "picture":
        msg["Subject"] = "Holiday picture"
        msg.set_content("Greetings from the sea\n")
        msg.add_attachment(JPEG, maintype="image", subtype="jpeg", filename="sea.jpg")
    elif kind == "many-parts":
        msg["Subject"] = "Too many pictures"
        msg.set_content("All of them\n")
        for i in range(130):
            msg.add_attachment(GIF, maintype="image", subtype="gif", filename="p%03d.gif" % i)
    elif kind == "dots":
        msg["Subject"] = "Dots"
        msg.set_content("First line\n.\n.x starts with a dot\nLast line\n")
    elif kind in ("delivery-report", "read-report"):
        delivery = kind == "delivery-report"
        msg["Subject"] = "Report"
        msg["X-Mms-3GPP-MMS-Version"] = "5.3.0"
        msg["X-Mms-Message-Type"] = ("MM4_delivery_report.REQ" if delivery
                                     else "MM4_read_reply_report.REQ")
        msg["X-Mms-Message-ID"] = '"orig-42@other.example"'
        if delivery:
            msg["X-Mms-MM-Status-Code"] = "Retrieved"
        else:
            msg["X-Mms-Read-Status"] = "Read"
        msg.set_content("Report\n")
    else:
        raise SystemExit("unknown kind " + kind)
    return msg


def main():
    port, user, password, kind, sender = sys.argv[1:6]
    rcpts = sys.argv[6:]
    with smtplib.SMTP("127.0.0.1", int(port), timeout=30) as s:
        s.ehlo("client.example")
        s.login(user, password)
        # Bytes go as they are: the SMTP policy gives them CR LF line ends.
        data = mail(kind, sender, rcpts).as_bytes(policy=email.policy.SMTP)
        refused = s.sendmail(sender, rcpts, data)
    print("refused=%r" % refused, flush=True)


if __name__ == "__main__":
    main()
