#!/usr/bin/env python3
"""A WAP gateway stand-in for the tests of the WSP library over WTP.

Speaks WTP class 2 (with segmentation and reassembly) and connection-mode
WSP over UDP on 127.0.0.1, written from the WTP and WSP definitions. Prints
"LISTEN <port> <redirect port>" on stdout: the first socket is the gateway,
the second answers every Connect with a Redirect to the first.

    wap_gateway.py [--ports PORT REDIRECT_PORT]   (without them, free ports)

Requests (WSP Get unless said otherwise), by URI path:
  /hello      Reply 200, text/plain, "hello"
  /big?n=N    Reply 200, application/octet-stream, N octets (i & 0xFF),
              sent as a segmented Result in groups of 4 packets of 1000
  /gap?n=N    the same, but packet 1 is held back until asked for by a Nack
  /abort      an Abort
  /log        Reply 200 whose text is the event log, one event a line
  Post        Reply 200 whose text is "post <path> <length> <sha1 of body>
              <content type octets in hex>"
Events logged: "connect <session id hex>", "disconnect <session id hex>",
"nack <psns>", "invoke-packets <count>".
"""

import hashlib
import socket
import select
import sys
import urllib.parse

SESSION_ID = bytes([0x81, 0x00])  # 128 as a uintvar
SEGMENT = 1000
GROUP = 4

events = []


def uintvar(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def read_uintvar(data, at):
    value = 0
    while True:
        b = data[at]
        at += 1
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            return value, at


def tid_octets(tid):
    return bytes([0x80 | (tid >> 8), tid & 0xFF])  # responder direction


def skip_tpis(data, at):
    while True:
        t = data[at]
        if t & 0x04:
            length = data[at + 1]
            at += 2 + length
        else:
            at += 1 + (t & 0x03)
        if not t & 0x80:
            return at


def wsp_reply(content_type, body, status=0x20):
    return bytes([0x04, status]) + uintvar(len(content_type)) + content_type + body


def result_packets(tid, pdu, hold_back=None):
    """The Result of pdu: one packet, or a segmented Result."""
    if len(pdu) <= SEGMENT:
        return [bytes([0x12]) + tid_octets(tid) + pdu]
    chunks = [pdu[i:i + SEGMENT] for i in range(0, len(pdu), SEGMENT)]
    packets = []
    for n, chunk in enumerate(chunks):
        last = n == len(chunks) - 1
        flags = 0x02 if last else (0x04 if (n + 1) % GROUP == 0 else 0)
        if n == 0:
            packets.append(bytes([0x10 | flags]) + tid_octets(tid) + chunk)
        else:
            packets.append(bytes([0x30 | flags]) + tid_octets(tid) + bytes([n]) + chunk)
    return packets


class Gateway:
    def __init__(self, port=0, redirect_port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.redirector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.redirector.bind(("127.0.0.1", redirect_port))
        self.invokes = {}   # (peer, tid) -> {psn: data}
        self.results = {}   # (peer, tid) -> packets
        self.done = set()   # (peer, tid) answered

    def send(self, sock, peer, data):
        sock.sendto(data, peer)

    def handle_wsp(self, peer, tid, pdu):
        kind = pdu[0]
        if kind == 0x01:  # Connect
            events.append("connect " + SESSION_ID.hex())
            return bytes([0x02]) + SESSION_ID + bytes([0x00, 0x00])
        if kind == 0x05:  # Disconnect
            sid = bytearray()
            for b in pdu[1:]:
                sid.append(b)
                if not b & 0x80:
                    break
            events.append("disconnect " + bytes(sid).hex())
            return None
        if kind == 0x40:  # Get
            length, at = read_uintvar(pdu, 1)
            uri = pdu[at:at + length].decode("latin-1")
            parts = urllib.parse.urlsplit(uri)
            query = urllib.parse.parse_qs(parts.query)
            path = parts.path
            if path == "/hello":
                return wsp_reply(bytes([0x83]), b"hello")
            if path in ("/big", "/gap"):
                n = int(query.get("n", ["5000"])[0])
                return wsp_reply(bytes([0x80 | 0x00]), bytes(i & 0xFF for i in range(n)))
            if path == "/abort":
                return "abort"
            if path == "/log":
                return wsp_reply(bytes([0x83]), "\n".join(events).encode())
            return wsp_reply(bytes([0x83]), b"", status=0x44)
        if kind == 0x60:  # Post
            uri_len, at = read_uintvar(pdu, 1)
            head_len, at = read_uintvar(pdu, at)
            uri = pdu[at:at + uri_len].decode("latin-1")
            at += uri_len
            head = pdu[at:at + head_len]
            body = pdu[at + head_len:]
            # The content type is the first value of the head.
            if head and head[0] & 0x80:
                ctype = head[:1]
            elif head and head[0] < 0x1F:
                ctype = head[:1 + head[0]]
            else:
                ctype = head[:head.index(0) + 1] if 0 in head else head
            text = "post %s %d %s %s" % (urllib.parse.urlsplit(uri).path, len(body),
                                         hashlib.sha1(body).hexdigest(), ctype.hex())
            return wsp_reply(bytes([0x83]), text.encode())
        return wsp_reply(bytes([0x83]), b"", status=0x61)

    def answer(self, sock, peer, tid, pdu):
        key = (peer, tid)
        uri_path = ""
        if pdu and pdu[0] == 0x40:
            length, at = read_uintvar(pdu, 1)
            uri_path = urllib.parse.urlsplit(pdu[at:at + length].decode("latin-1")).path
        reply = self.handle_wsp(peer, tid, pdu)
        self.done.add(key)
        if reply is None:
            return
        if reply == "abort":
            self.send(sock, peer, bytes([0x20]) + tid_octets(tid) + bytes([0x01]))
            return
        packets = result_packets(tid, reply)
        self.results[key] = packets
        for n, p in enumerate(packets):
            if uri_path == "/gap" and n == 1:
                continue
            self.send(sock, peer, p)

    def on_datagram(self, sock, data, peer, redirect):
        if len(data) < 3:
            return
        first = data[0]
        kind = (first >> 3) & 0x0F
        tid = ((data[1] & 0x7F) << 8) | data[2]
        key = (peer, tid)
        if kind == 1:  # Invoke
            at = 4
            if first & 0x80:
                at = skip_tpis(data, at)
            if redirect:
                if data[at] == 0x01:
                    port = self.sock.getsockname()[1]
                    pdu = bytes([0x03, 0x00, 0x40 | 4]) + port.to_bytes(2, "big") + \
                        socket.inet_aton("127.0.0.1")
                    self.send(sock, peer, bytes([0x12]) + tid_octets(tid) + pdu)
                return
            if key in self.done:
                return  # a re-transmission of an answered Invoke
            if first & 0x02:  # TTR: the whole message
                self.answer(sock, peer, tid, data[at:])
                return
            self.invokes[key] = {0: data[at:]}
            if first & 0x04:
                self.send(sock, peer, bytes([0x98]) + tid_octets(tid) + bytes([0x19, 0]))
            return
        if kind == 5:  # Segmented Invoke
            psn = data[3]
            parts = self.invokes.setdefault(key, {})
            parts[psn] = data[4:]
            if first & 0x06:
                missing = [p for p in range(psn) if p not in parts]
                if missing:
                    self.send(sock, peer, bytes([0x38]) + tid_octets(tid) +
                              bytes([len(missing)] + missing))
                    return
                self.send(sock, peer, bytes([0x98]) + tid_octets(tid) + bytes([0x19, psn]))
            if first & 0x02 and key not in self.done:
                if all(p in parts for p in range(psn + 1)):
                    events.append("invoke-packets %d" % (psn + 1))
                    pdu = b"".join(parts[p] for p in range(psn + 1))
                    self.answer(sock, peer, tid, pdu)
            return
        if kind == 7:  # Nack from the library: send the packets again
            count = data[3]
            psns = list(data[4:4 + count])
            events.append("nack " + ",".join(str(p) for p in psns))
            for p in psns:
                packets = self.results.get(key, [])
                if p < len(packets):
                    self.send(sock, peer, bytes([packets[p][0] | 0x01]) + packets[p][1:])
            return
        # Acks and anything else need no answer.

    def run(self):
        print("LISTEN %d %d" % (self.sock.getsockname()[1], self.redirector.getsockname()[1]),
              flush=True)
        while True:
            ready, _, _ = select.select([self.sock, self.redirector], [], [], 120)
            if not ready:
                return  # nobody talks to us any more
            for s in ready:
                data, peer = s.recvfrom(65535)
                self.on_datagram(s, data, peer, s is self.redirector)


if __name__ == "__main__":
    ports = []
    if "--ports" in sys.argv:
        at = sys.argv.index("--ports")
        ports = [int(p) for p in sys.argv[at + 1:at + 3]]
    Gateway(*ports).run()
