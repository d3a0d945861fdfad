"""Mail clients for the relay's SMTP and POP3 servers.

  mail_peers.py send PORT        submits one multipart mail as bob (AUTH LOGIN)
  mail_peers.py fetch PORT       fetches message 1 as bob and prints its parts

Every result is printed as one "key=value" line; values are repr() texts.
"""
import email
import email.policy
import poplib
import smtplib
import sys
from email.message import EmailMessage

IMAGE = bytes(range(256)) * 4
BODY = "Hello Bob\n.a line that starts with a dot\n.\nthe end\n"


def send(port):
    msg = EmailMessage()
    msg["From"] = "Joe <joe@outside.example>"
    msg["To"] = "bob@relay.test"
    msg["Subject"] = "Peer test"
    msg.set_content(BODY)
    msg.add_attachment(IMAGE, maintype="image", subtype="jpeg", filename="pic.jpg")
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        code, _ = s.ehlo("peer.example")
        print("ehlo=%r" % code)
        s.login("bob", "Secret")
        refused = s.sendmail("joe@outside.example", ["bob@relay.test"], msg.as_bytes())
        print("refused=%r" % refused)


def fetch(port):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user("bob")
    p.pass_("Secret")
    count, _ = p.stat()
    print("count=%r" % count)
    _, lines, _ = p.retr(1)
    msg = email.message_from_bytes(b"\r\n".join(lines), policy=email.policy.default)
    print("subject=%r" % msg["Subject"])
    for part in msg.walk():
        if part.get_content_maintype() == "multipart":
            continue
        data = part.get_payload(decode=True)
        if part.get_content_type() == "text/plain":
            print("text_ok=%r" % (data.decode().replace("\r\n", "\n") == BODY))
        else:
            print("image_ok=%r" % (data == IMAGE))
    p.dele(1)
    p.quit()


if __name__ == "__main__":
    {"send": send, "fetch": fetch}[sys.argv[1]](int(sys.argv[2]))
