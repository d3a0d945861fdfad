"""The outside world of a domain without an MX record, for the relay's mail
queue test: a name server on 127.0.0.1 port 53 written from the DNS message
format (RFC 1035), and a mail host from aiosmtpd (Debian python3-aiosmtpd)
on 127.0.0.1 port 25 that parses each message with python's email package.

  mx_peers.py LOG_FILE STOP_FILE [nosoa]

The name server answers every MX question with "no such record" (no answer,
the zone's SOA in the authority section; with nosoa, as some servers do,
without the SOA record: no record at all) and every other question with a
name error. Prints "ready" once both listen (or "skip=" and why), appends one
JSON object per line to LOG_FILE: {"query": name, "type": n} for each
question, {"rcpt": [...], "mail_from": ..., "subject": ..., "body": ...} for
each message. Ends when STOP_FILE exists, or after 120 seconds.
"""
import email
import email.policy
import json
import os
import socket
import struct
import sys
import threading
import time

try:
    from aiosmtpd.controller import Controller
except ImportError:
    print("skip=aiosmtpd is missing (Debian python3-aiosmtpd)", flush=True)
    sys.exit(0)

log_file, stop_file = sys.argv[1], sys.argv[2]
with_soa = len(sys.argv) < 4 or sys.argv[3] != "nosoa"
lock = threading.Lock()


def record(entry):
    with lock:
        with open(log_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def answer(query):
    if len(query) < 12:
        return None
    end, labels = 12, []
    while end < len(query) and query[end] != 0:
        labels.append(query[end + 1:end + 1 + query[end]].decode("latin-1"))
        end += 1 + query[end]
    if end + 5 > len(query):
        return None
    qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
    asked = ".".join(labels)
    record({"query": asked, "type": qtype})
    question = query[12:end + 5]
    if qtype != 15:
        return query[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + question
    if not with_soa:
        return query[:2] + struct.pack(">HHHHH", 0x8180, 1, 0, 0, 0) + question
    soa = (name("ns.outside.example") + name("admin.outside.example")
           + struct.pack(">IIIII", 1, 3600, 600, 86400, 60))
    authority = b"\xc0\x0c" + struct.pack(">HHIH", 6, 1, 60, len(soa)) + soa
    return query[:2] + struct.pack(">HHHHH", 0x8180, 1, 0, 1, 0) + question + authority


class Handler:
    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        record({"rcpt": envelope.rcpt_tos, "mail_from": envelope.mail_from,
                "subject": str(message["Subject"]),
                "body": message.get_body(("plain",)).get_content()})
        return "250 OK"


# Other tests' relays may hold port 25 for a while (a relay run as root
# listens there by default): the ports are waited for before giving up.
bind_deadline = time.monotonic() + 90
while True:
    try:
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.1", 53))
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", 25))
        probe.close()
        break
    except OSError as e:
        dns.close()
        if time.monotonic() > bind_deadline:
            print("skip=cannot listen on 127.0.0.1 ports 53 and 25: %s" % e, flush=True)
            sys.exit(0)
        time.sleep(0.2)
controller = Controller(Handler(), hostname="127.0.0.1", port=25)
controller.start()
dns.settimeout(0.1)
print("ready", flush=True)
deadline = time.monotonic() + 120
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    try:
        query, peer = dns.recvfrom(4096)
    except socket.timeout:
        continue
    reply = answer(query)
    if reply:
        dns.sendto(reply, peer)
controller.stop()
