"""Reads what mm7_content_peer.py, mm4_content_peer.py or the outside mail
host smtp_recorder.py logged as an MM7 server or a mail program reads it,
with Python's email package, for the relay's process tests.

  content_reader.py mm7|mm4|mail LOG_FILE RECIPIENT EXPECTED_FILE

For the message sent to RECIPIENT (the <Number> of the SOAP document, or a
recipient of the mail's envelope) prints one line: the content's media
type as its Content-Type header writes it, "charset=" and its charset ("-" for none), and for a single part
"whole" when its content decodes to the bytes of EXPECTED_FILE (a text's
line ends at its end aside), else "differs"; for a multipart "parts=" and
the media types of its parts. Prints nothing until such a message came.
"""
import email
import email.policy
import json
import os
import sys

kind, log, number, expected_file = sys.argv[1:5]
expected = open(expected_file, "rb").read()


def media(part):
    # The type as the header writes it: a reader that cannot read it would
    # take its default (text/plain) instead.
    return str(part.get("Content-Type", "")).split(";")[0].strip()


def describe(content):
    charset = content.get_param("charset") or "-"
    line = "%s charset=%s" % (media(content), charset)
    if content.is_multipart():
        return line + " parts=" + ",".join(media(p) for p in content.get_payload())
    got = content.get_payload(decode=True) or b""
    want = expected
    if content.get_content_maintype() == "text":
        got, want = got.rstrip(b"\r\n"), want.rstrip(b"\r\n")
    return line + (" whole" if got == want else " differs %r" % got[:80])


entries = [json.loads(line) for line in open(log, encoding="utf-8")] if os.path.exists(log) else []
if kind == "mail":
    # smtp_recorder.py logs a session's commands and its data apart.
    rcpts = {}
    for e in entries:
        if e.get("command", "").upper().startswith("RCPT TO:"):
            rcpts.setdefault(e["session"], []).append(e["command"][8:].strip(" <>"))
    entries = [{"rcpt": rcpts.get(e["session"], []), "data": e["data"]}
               for e in entries if "data" in e]
for e in entries:
    if kind == "mm7":
        body = e["body"].encode("latin-1")
        if ("<Number>%s</Number>" % number).encode() not in body:
            continue
        post = email.message_from_bytes(
            b"Content-Type: " + e["content_type"].encode("latin-1") + b"\r\n\r\n" + body,
            policy=email.policy.default)
        content = next(p for p in post.get_payload() if p.get("Content-ID") == "<mms_cid>")
    else:
        if not any(r.startswith(number) for r in e["rcpt"]):
            continue
        content = email.message_from_bytes(e["data"].encode("latin-1"),
                                           policy=email.policy.default)
    print(describe(content))
