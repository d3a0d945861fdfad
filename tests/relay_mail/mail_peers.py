"""Mail clients for the relay's SMTP and POP3 servers, and a reader of what
reached an outside mail host.

  mail_peers.py send PORT        submits one multipart mail as bob (AUTH LOGIN)
  mail_peers.py submit PORT TO LENGTH [SUBJECT]
                                 submits a plain mail of LENGTH letters from
                                 joe@outside.example to TO as bob (AUTH LOGIN);
                                 SUBJECT (ASCII, encoded words as they stand)
                                 is its Subject line's value as sent
  mail_peers.py fetch PORT       fetches message 1 as bob and prints its parts
  mail_peers.py raw PORT FROM TO FILE
                                 one SMTP session on a plain socket, without
                                 logging in; the bytes of FILE are the DATA as
                                 sent, dots included, and "." ends them
  mail_peers.py lines PORT       fetches message 1 as bob (poplib) and prints
                                 every line of it as poplib gives it back
  mail_peers.py take PORT        fetches message 1 as bob (poplib) and deletes
                                 it, printing how many lines it had and the
                                 answer to QUIT
  mail_peers.py dsn LOG          reads the log of smtp_recorder.py and prints
                                 the delivery status notification among its
                                 mails, as Python's email parser reads it

Every result is printed as one "key=value" line; values are repr() texts.
"""
import email
import email.policy
import json
import poplib
import smtplib
import socket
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


def submit(port, to, length, subject=None):
    msg = EmailMessage()
    msg["From"] = "Joe <joe@outside.example>"
    msg["To"] = to
    msg["Subject"] = "For the phone"
    msg.set_content(("abcdefghij" * (length // 10 + 1))[:length])
    data = msg.as_bytes()
    if subject is not None:
        # As it stands: the email package would write its words anew.
        data = data.replace(b"Subject: For the phone\n", b"Subject: " + subject.encode() + b"\n", 1)
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.ehlo("peer.example")
        s.login("bob", "Secret")
        try:
            refused = s.sendmail("joe@outside.example", [to], data)
            print("refused=%r" % refused)
        except smtplib.SMTPException as e:
            print("error=%r" % e)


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


def raw(port, sender, recipient, message_file):
    with open(message_file, "rb") as f:
        data = f.read()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    replies = s.makefile("rb")

    def reply():
        text = b""
        while True:
            line = replies.readline()
            text += line
            if not line or line[3:4] != b"-":
                return text.decode("latin-1").strip()

    def command(name, text):
        s.sendall(text.encode() + b"\r\n")
        print("%s=%r" % (name, reply()[:3]))

    print("greeting=%r" % reply()[:3])
    command("ehlo", "EHLO peer.example")
    command("mail", "MAIL FROM:<%s>" % sender)
    command("rcpt", "RCPT TO:<%s>" % recipient)
    command("data", "DATA")
    s.sendall(data + b".\r\n")
    print("sent=%r" % reply()[:3])
    command("quit", "QUIT")
    s.close()


def lines(port):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user("bob")
    p.pass_("Secret")
    _, got, _ = p.retr(1)
    for line in got:
        print("line=%r" % line)
    p.quit()


def take(port):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user("bob")
    p.pass_("Secret")
    _, got, _ = p.retr(1)
    print("taken=%r" % len(got))
    p.dele(1)
    try:
        print("quit=%r" % p.quit())
    except poplib.error_proto as e:
        print("quit=%r" % e.args[0])


def dsn(log_file):
    sessions = {}
    with open(log_file, encoding="utf-8") as f:
        for entry in map(json.loads, f):
            s = sessions.setdefault(entry["session"], {"commands": [], "data": None})
            if "command" in entry:
                s["commands"].append(entry["command"])
            else:
                s["data"] = entry["data"]
    for s in sessions.values():
        if s["data"] is None:
            continue
        msg = email.message_from_string(s["data"], policy=email.policy.default)
        if msg.get_content_type() != "multipart/report":
            continue
        print("envelope=%r" % [c for c in s["commands"] if c[:4] in ("MAIL", "RCPT")])
        print("to=%r" % str(msg["To"]))
        print("report_type=%r" % msg.get_param("report-type"))
        parts = msg.get_payload()
        print("parts=%r" % [p.get_content_type() for p in parts])
        # message/delivery-status: the per-message fields, then one block
        # of fields per recipient.
        blocks = parts[1].get_payload()
        print("reporting_mta=%r" % blocks[0]["Reporting-MTA"])
        readable = parts[0].get_content()
        after = readable.find("recipients below: ")
        print("why=%r" % (readable[after + 18:].split("\n")[0].strip() if after >= 0 else ""))
        for block in blocks[1:]:
            print("recipient=%r" % [block["Final-Recipient"], block["Action"],
                                    block["Status"]])
        original = email.message_from_string(parts[2].get_payload(),
                                             policy=email.policy.default)
        print("original_subject=%r" % str(original["Subject"]))
        print("defects=%r" % [type(d).__name__ for p in msg.walk() for d in p.defects])


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "dsn":
        dsn(args[0])
    elif command == "raw":
        raw(int(args[0]), *args[1:4])
    elif command == "submit":
        submit(int(args[0]), args[1], int(args[2]), *args[3:4])
    else:
        {"send": send, "fetch": fetch, "lines": lines, "take": take}[command](int(args[0]))
