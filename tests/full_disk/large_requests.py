#!/usr/bin/python3
"""Requests with bodies larger than a program keeps in memory, one on each
road that takes them, each printed as one line:

  GATEWAY <status line> | Retry-After: <value> | [no ]MessageID
                                                 a web submission to gorvans
  MM1 <HTTP status> <X-Mms-Response-Status> | <response text>
                                                 an m-send-req to plenko
  SMTP <reply code>                              a mail to plenko

Usage: large_requests.py GATEWAY_PORT RELAY_WEB_PORT RELAY_SMTP_PORT BYTES
"""
import smtplib
import socket
import sys

GATEWAY, RELAY, SMTP, SIZE = (int(a) for a in sys.argv[1:5])


def exchange(port, request):
    s = socket.create_connection(("127.0.0.1", port), 60)
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            break
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line[15:])
    while len(body) < length:
        b = s.recv(65536)
        if not b:
            break
        body += b
    s.close()
    return head.decode(errors="replace").split("\r\n"), body


def header(lines, name):
    for line in lines[1:]:
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return "none"


def gateway():
    # A submission whose form carries a field the gateway does not use.
    form = b"PhoneNumber=%2B4477009001&Text=large&Note=" + b"a" * SIZE
    head, body = exchange(GATEWAY, b"POST / HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(form) + form)
    taken = "MessageID" if b"MessageID=" in body else "no MessageID"
    print("GATEWAY %s | Retry-After: %s | %s" % (head[0], header(head, "Retry-After"), taken),
          flush=True)


def response_status(body):
    """X-Mms-Response-Status and X-Mms-Response-Text of an m-send-conf."""
    status, text, i = "none", "", 2
    while i < len(body):
        code = body[i]
        if code == 0x92 and i + 1 < len(body):
            status = "%02x" % body[i + 1]
            i += 2
        elif code in (0x98, 0x8B, 0x93):
            end = body.find(b"\0", i + 1)
            end = len(body) if end < 0 else end
            if code == 0x93:
                text = body[i + 1:end].decode(errors="replace")
            i = end + 1
        else:
            i += 2
    return status, text


def uintvar(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def mm1():
    # One text part of SIZE bytes.
    pdu = (bytes([0x8C, 0x80, 0x98]) + b"t1\0" + bytes([0x8D, 0x90, 0x97]) +
           b"+4477009002/TYPE=PLMN\0" + bytes([0x84, 0xA3, 1, 1]) + uintvar(SIZE) +
           bytes([0x83]) + b"x" * SIZE)
    head, body = exchange(RELAY, b"POST /mm1/internalsys=zulk HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Type: application/vnd.wap.mms-message\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(pdu) + pdu)
    status, text = response_status(body)
    print("MM1 %s %s | %s" % (head[0].split(" ")[1], status, text), flush=True)


def mail():
    message = b"Subject: large\r\n\r\n" + (b"m" * 998 + b"\r\n") * (SIZE // 1000 + 1)
    try:
        s = smtplib.SMTP("127.0.0.1", SMTP, timeout=60)
        s.sendmail("a@outside.example", ["system-user@relay.test"], message)
        s.quit()
        print("SMTP 250", flush=True)
    except smtplib.SMTPResponseException as e:
        print("SMTP %d %s" % (e.smtp_code, e.smtp_error.decode(errors="replace")), flush=True)


gateway()
mm1()
mail()
