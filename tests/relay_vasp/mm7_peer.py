"""An MM7 server for the relay's process tests, on Python's http.server: it
takes the relay's SubmitReq posts and answers each by the first Number the
posted SOAP document names:

  +4470300  HTTP 200 with an HTML page (no MM7 answer at all)
  +4470301  HTTP 200 with a SubmitRsp cut short before its Status, the
            connection closed (no Content-Length)
  +4470400  HTTP 200 with a SubmitRsp of StatusCode 2002 (refused)
  +4470601  the first part of a TLS record of 16 KB (plain: of an answer),
            then silence until the client closes
  +4470602  silence until the client closes (over TLS the session tickets
            of the handshake are all the client gets)
  +4470603  HTTP 200 with a SubmitRsp of StatusCode 1000 and a MessageID,
            chunked, every byte a chunk of its own, behind a megabyte of
            blanks
  any other HTTP 200 with a SubmitRsp of StatusCode 1000 and a MessageID

The SOAP part is read with Python's XML parser first, as an MM7 server does:
a document it cannot read is answered with HTTP 500 and a SOAP fault. A
DeliveryReportReq or ReadReplyReq (the VASP's side: the relay reports on a
message of the VASP) is answered with a DeliveryReportRsp or ReadReplyRsp
of StatusCode 1000.

  mm7_peer.py LOG_FILE STOP_FILE [--port N] [--tls CERT KEY]

Prints "port=N" once it listens on 127.0.0.1. Appends one line per post to
LOG_FILE: the path, the number, and "subject=" with the Subject in UTF-8 as
hex, or "malformed=" and why the parser refused the document; for a
DeliveryReportReq the path, "report" ("read" for a ReadReplyReq),
"status=" with its MMStatus, "recipient=" with the address its Recipient
names and "sender=" with the element and the address its Sender names
("ShortCode:1234"; empty when it has none). Ends when STOP_FILE exists, or after 120 seconds.
"""
import http.server
import os
import re
import sys
import threading
import xml.etree.ElementTree

import peer_server

log_file, stop_file = sys.argv[1], sys.argv[2]
lock = threading.Lock()

RSP = (b'<?xml version="1.0"?><env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">'
       b'<env:Body><SubmitRsp><MM7Version>5.3.0</MM7Version>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        found = re.search(rb"<Number>([^<]*)</Number>", body)
        number = found.group(1).decode("latin-1") if found else ""
        soap = re.search(rb"<\?xml.*?</[\w-]*:?Envelope>", body, re.S)
        try:
            root = xml.etree.ElementTree.fromstring(soap.group(0) if soap else b"")
            subject = next((e.text or "" for e in root.iter() if e.tag.endswith("Subject")), "")
            seen = "subject=" + subject.encode("utf-8").hex()
        except xml.etree.ElementTree.ParseError as e:
            root, seen = None, "malformed=%s" % e
        with lock:
            with open(log_file, "a", encoding="latin-1") as f:
                f.write("%s %s %s\n" % (self.path, number, seen))
        report = None if root is None else next(
            (e for e in root.iter()
             if e.tag.split("}")[-1] in ("DeliveryReportReq", "ReadReplyReq")), None)
        if report is not None:
            kind = report.tag.split("}")[-1][:-3]
            def element(name):
                return next((e for e in report.iter() if e.tag.split("}")[-1] == name), None)
            def text(name):
                found = element(name)
                return "" if found is None else "".join(found.itertext()).strip()
            sender = element("Sender")
            address = None if sender is None else next(iter(sender), None)
            named = "" if address is None else "%s:%s" % (address.tag.split("}")[-1],
                                                          (address.text or "").strip())
            with lock:
                with open(log_file, "a", encoding="utf-8") as f:
                    f.write("%s %s status=%s recipient=%s sender=%s\n"
                            % (self.path, "read" if kind == "ReadReply" else "report",
                               text("MMStatus"), text("Recipient"), named))
            answer = (b'<?xml version="1.0"?><env:Envelope xmlns:env='
                      b'"http://schemas.xmlsoap.org/soap/envelope/"><env:Body>'
                      + ('<%sRsp>' % kind).encode() +
                      b'<MM7Version>5.3.0</MM7Version><Status>'
                      b'<StatusCode>1000</StatusCode><StatusText>Success</StatusText>'
                      b'</Status>' + ('</%sRsp>' % kind).encode() +
                      b'</env:Body></env:Envelope>')
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        length = True
        if root is None:
            self.send_response(500)
            answer = (b'<?xml version="1.0"?><env:Envelope xmlns:env='
                      b'"http://schemas.xmlsoap.org/soap/envelope/"><env:Body><env:Fault>'
                      b'<faultcode>env:Client</faultcode><faultstring>Malformed XML'
                      b'</faultstring></env:Fault></env:Body></env:Envelope>')
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        if number in ("+4470601", "+4470602"):
            if number == "+4470601":
                part = b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + RSP
                if hasattr(self.connection, "version"):  # TLS
                    os.write(self.connection.fileno(), b"\x17\x03\x03\x40\x00" + part)
                else:
                    self.wfile.write(part)
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            return
        if number == "+4470603":
            answer = (b" " * 1048576 + RSP + b"<Status><StatusCode>1000</StatusCode>"
                      b"<StatusText>Success</StatusText></Status><MessageID>peer-2</MessageID>"
                      b"</SubmitRsp></env:Body></env:Envelope>")
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
            for at in range(0, len(answer), 700):
                self.wfile.write(b"".join(b"1\r\n" + answer[i:i + 1] + b"\r\n"
                                          for i in range(at, min(at + 700, len(answer)))))
            self.wfile.write(b"0\r\n\r\n")
            return
        if number == "+4470300":
            kind, answer = "text/html", b"<html><body>Service unavailable</body></html>"
        elif number == "+4470301":
            kind, answer, length = "text/xml", RSP + b"<Sta", False
        elif number == "+4470400":
            kind, answer = "text/xml", (RSP + b"<Status><StatusCode>2002</StatusCode>"
                                        b"<StatusText>Address error</StatusText></Status>"
                                        b"</SubmitRsp></env:Body></env:Envelope>")
        else:
            kind, answer = "text/xml", (RSP + b"<Status><StatusCode>1000</StatusCode>"
                                        b"<StatusText>Success</StatusText></Status>"
                                        b"<MessageID>peer-1</MessageID>"
                                        b"</SubmitRsp></env:Body></env:Envelope>")
        self.send_response(200)
        self.send_header("Content-Type", kind)
        if length:
            self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


peer_server.serve(Handler, stop_file)
