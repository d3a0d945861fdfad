"""Reads the messages that smtp_recorder.py logged as a mail program does,
with Python's email package, for the relay's MM4 process test.

  mail_subjects.py LOG_FILE

Prints one line per message: the recipients of its session's RCPT TO
commands, "subject=" with its Subject as the email package decodes it, in
UTF-8 as hex, "longest=" with the length of its longest header line (CR LF
not counted), and "raw8bit=yes" when a header line holds a byte above 0x7F.
"""
import email
import email.policy
import json
import sys

rcpts = {}
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    if "command" in entry and entry["command"].upper().startswith("RCPT TO:"):
        rcpts.setdefault(entry["session"], []).append(entry["command"][8:].strip())
    if "data" not in entry:
        continue
    data = entry["data"]
    head = data.split("\r\n\r\n", 1)[0]
    lines = head.split("\r\n")
    message = email.message_from_string(data, policy=email.policy.default)
    subject = str(message["Subject"] or "")
    print("%s subject=%s longest=%d raw8bit=%s" % (
        ",".join(rcpts.get(entry["session"], [])), subject.encode("utf-8").hex(),
        max(len(l) for l in lines), "yes" if any(ord(c) > 0x7F for c in head) else "no"))
