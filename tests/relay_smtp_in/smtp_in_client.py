"""Sends one mail to the relay's SMTP server with Python's smtplib (AUTH
LOGIN), built by Python's email package, and says how the server answered and
what the mail holds as Python's email parser reads it back:

  smtp_in_client.py PORT USER PASSWORD KIND FROM RCPT [RCPT ...]

  plain        a short text
  dotted-text  a UTF-8 text in quoted-printable whose lines begin with dots,
               under an encoded-word subject
  long-subject  a short text under a long subject in Cyrillic, which the
               email package folds into encoded words on several lines
  nothing-to-carry  only content of a type no MMS carries, under a long
               subject with letters beyond ASCII
  named-picture  a text and a JPEG picture whose file name holds "&"

Prints "code=" and the server's answer to the message (250 when accepted),
"subject=" and the subject as the parser decodes it, and "text=" and each
text part's content in hex (UTF-8, CR LF line ends), in mail order, and
"attachment=" and the file name of each attachment.

  smtp_in_client.py smil-sources FILE

prints "src=" and every src attribute of the SMIL document in FILE, as
Python's XML parser reads it, or "error=" and why it cannot.
"""
import email
import email.policy
import smtplib
import sys
import xml.etree.ElementTree
from email.message import EmailMessage


def mail(kind, sender, rcpts):
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = ", ".join(rcpts)
    msg["Date"] = "Mon, 1 Jan 2024 11:00:00 +0100"
    if kind == "plain":
        msg["Subject"] = "Plain"
        msg.set_content("Hello\n")
    elif kind == "dotted-text":
        msg["Subject"] = "Gr\u00fc\u00dfe \u2026"
        msg.set_content("..and so on\n...\n.\nGr\u00fc\u00dfe\n", charset="utf-8",
                        cte="quoted-printable")
    elif kind == "long-subject":
        # Folded by the email package into encoded words on several lines.
        msg["Subject"] = "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! " * 5 + "end"
        msg.set_content("Hello\n")
    elif kind == "nothing-to-carry":
        # Only content no MMS carries: the phone gets the subject as its text.
        msg["Subject"] = "Gr\u00fc\u00dfe aus K\u00f6ln, " * 2 + "\u0416" * 10
        msg.set_content(b"\x00\x01\x02", maintype="application", subtype="x-unknown-data")
    elif kind == "named-picture":
        msg["Subject"] = "Cartoon"
        msg.set_content("Look\n")
        msg.add_attachment(b"\xff\xd8\xff\xe0" + bytes(range(256)), maintype="image",
                           subtype="jpeg", filename="Tom & Jerry.jpg")
    else:
        raise SystemExit("unknown kind " + kind)
    return msg


def smil_sources(path):
    try:
        root = xml.etree.ElementTree.parse(path).getroot()
    except xml.etree.ElementTree.ParseError as e:
        print("error=%s" % e, flush=True)
        return
    for element in root.iter():
        if element.get("src") is not None:
            print("src=" + element.get("src"), flush=True)


def main():
    if sys.argv[1] == "smil-sources":
        smil_sources(sys.argv[2])
        return
    port, user, password, kind, sender = sys.argv[1:6]
    rcpts = sys.argv[6:]
    data = mail(kind, sender, rcpts).as_bytes(policy=email.policy.SMTP)
    code = 250
    with smtplib.SMTP("127.0.0.1", int(port), timeout=30) as s:
        s.ehlo("client.example")
        s.login(user, password)
        try:
            s.sendmail(sender, rcpts, data)
        except smtplib.SMTPDataError as e:
            code = e.smtp_code
    print("code=%d" % code, flush=True)
    parsed = email.message_from_bytes(data, policy=email.policy.default)
    print("subject=" + parsed["Subject"], flush=True)
    for part in parsed.walk():
        if part.get_content_type() == "text/plain":
            text = part.get_content().replace("\r\n", "\n").replace("\n", "\r\n")
            print("text=" + text.encode("utf-8").hex(), flush=True)
        elif part.get_filename():
            print("attachment=" + part.get_filename(), flush=True)


if __name__ == "__main__":
    main()
