#!/usr/bin/env python3
"""A small CIMD2 SMSC for the library's tests, on 127.0.0.1.

    cimd_smsc.py [--port N]     listens on port N (without it, a free port)

It prints "LISTEN <port>", then one line per event:
  PDU <session> <operation> num=<n> sum=<0|1> <code>=<value> ... [text=<user data decoded>]
  STAMP <session> <time stamp given to an accepted submit>
  CLOSE <session>
  WIRE <session> <in|out> <hex>   (the bytes of every packet read or written)
with values percent-encoded. It takes commands on stdin, one a line, and
prints "OK <verb>" when it has carried one out:
  send <operation> [nosum] <code>=<value> ... [text=<utf-8 text>]
      sends a request to the newest connection (an even packet number);
      text is coded into parameter 033
  drop
      closes the newest connection
Logins succeed for user "user" with password "secret". A submit is answered
with the destination and a time stamp; a destination of "000" is refused
with error 300.
"""
import socket
import sys
import threading
import urllib.parse

STX, ETX, TAB = b"\x02", b"\x03", b"\t"

# Characters of the GSM default alphabet that travel as "_" and two marks,
# and those of the extension table that follow the "_XX" escape.
SPECIAL = {
    "@": "_Oa", "£": "_L-", "¥": "_Y-", "è": "_e`", "é": "_e'", "ù": "_u`",
    "ì": "_i`", "ò": "_o`", "Ç": "_C,", "Ø": "_O/", "ø": "_o/", "Å": "_A*",
    "å": "_a*", "Δ": "_gd", "_": "_--", "Φ": "_gf", "Γ": "_gg", "Λ": "_gl",
    "Ω": "_go", "Π": "_gp", "Ψ": "_gi", "Σ": "_gs", "Θ": "_gt", "Ξ": "_gx",
    "Æ": "_AE", "æ": "_ae", "ß": "_ss", "É": "_E'", "¤": "_ox", "¡": "_!!",
    "Ä": '_A"', "Ö": '_O"', "Ñ": "_N~", "Ü": '_U"', "§": "_so", "¿": "_??",
    "ä": '_a"', "ö": '_o"', "ñ": "_n~", "ü": '_u"', "à": "_a`",
}
EXTENSION = {
    "€": "_XXe", "{": "_XX(", "}": "_XX)", "[": "_XX<", "]": "_XX>",
    "~": "_XX=", "\\": "_XX/", "^": "_XX_gl", "|": "_XX_!!", "\f": "_XX\n",
}
DECODE = {v: k for k, v in list(SPECIAL.items()) + list(EXTENSION.items())}


def encode_text(text):
    out = []
    for ch in text:
        if ch in SPECIAL:
            out.append(SPECIAL[ch])
        elif ch in EXTENSION:
            out.append(EXTENSION[ch])
        elif ch in "\r\n" or (" " <= ch <= "z" and ch not in "`[\\]^{|}~"):
            out.append(ch)
        else:
            out.append("?")
    return "".join(out)


def decode_text(text):
    out, i = [], 0
    while i < len(text):
        for size in (6, 4, 3):
            piece = text[i:i + size]
            if piece in DECODE:
                out.append(DECODE[piece])
                i += size
                break
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def checksum(data):
    return b"%02X" % (sum(data) & 0xFF)


def packet(operation, number, params, with_sum=True):
    data = STX + b"%02d:%03d" % (operation, number) + TAB
    for code, value in params:
        data += b"%03d:" % code + value.encode("latin-1") + TAB
    if with_sum:
        data += checksum(data)
    return data + ETX


def quote(value):
    return urllib.parse.quote(value, safe="")


class Smsc:
    def __init__(self):
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.current = None
        self.sessions = 0
        self.next_number = 2
        self.stamp = 0

    def emit(self, line):
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def serve(self, conn, session):
        buf = b""
        logged_in = False
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            while STX in buf and ETX in buf[buf.index(STX):]:
                start = buf.index(STX)
                end = buf.index(ETX, start)
                frame, buf = buf[start:end + 1], buf[end + 1:]
                self.emit("WIRE %d in %s" % (session, frame.hex()))
                reply = self.handle(frame, session, logged_in)
                if reply is None:
                    continue
                if reply[0] == 51 and not reply[2]:
                    logged_in = True
                data = packet(*reply)
                self.emit("WIRE %d out %s" % (session, data.hex()))
                conn.sendall(data)
        self.emit("CLOSE %d" % session)
        conn.close()

    def handle(self, frame, session, logged_in):
        body = frame[1:-1]
        fields = body.split(TAB)
        head, fields = fields[0].decode("latin-1"), fields[1:]
        operation, number = int(head[:2]), int(head[3:6])
        tail = fields.pop() if fields else b""
        has_sum = len(tail) == 2
        if has_sum and checksum(frame[:len(frame) - 3]) != tail.upper():
            self.emit("BADSUM %d %02d num=%03d" % (session, operation, number))
            return (99, number, [])
        params = {}
        line = "PDU %d %02d num=%03d sum=%d" % (session, operation, number, has_sum)
        for f in fields:
            code, value = f.decode("latin-1").split(":", 1)
            params[code] = value
            line += " %s=%s" % (code, quote(value))
        if "033" in params:
            line += " text=" + quote(decode_text(params["033"]))
        if "027" in params:
            line += " alpha=" + quote(decode_text(params["027"]))
        self.emit(line)
        if operation == 1:
            if params.get("010") == "user" and params.get("011") == "secret":
                return (51, number, [])
            return (51, number, [(900, "100"), (901, "Invalid login")])
        if operation == 2:
            return (52, number, [])
        if operation == 3:
            if not logged_in:
                return (53, number, [(900, "1"), (901, "Not logged in")])
            if params.get("021") == "000":
                return (53, number, [(900, "300"), (901, "Incorrect destination address")])
            with self.lock:
                self.stamp += 1
                stamp = "2401020304%02d" % (self.stamp % 60)
            self.emit("STAMP %d %s" % (session, stamp))
            return (53, number, [(21, params.get("021", "")), (60, stamp)])
        if operation == 40:
            return (90, number, [])
        if operation >= 50:
            return None
        return (98, number, [(900, "1")])

    def command(self, line):
        words = line.split()
        if not words:
            return
        verb = words[0]
        with self.lock:
            conn = self.current
            current = self.sessions
        if verb == "drop" and conn:
            conn.shutdown(socket.SHUT_RDWR)
        elif verb == "send" and conn:
            operation = int(words[1])
            with_sum = "nosum" not in words
            params = []
            for word in words[2:]:
                if "=" not in word:
                    continue
                key, value = word.split("=", 1)
                value = urllib.parse.unquote(value)
                if key == "text":
                    params.append((33, encode_text(value)))
                else:
                    params.append((int(key), value))
            with self.lock:
                number = self.next_number
                self.next_number = 2 if number >= 254 else number + 2
            data = packet(operation, number, params, with_sum)
            self.emit("WIRE %d out %s" % (current, data.hex()))
            conn.sendall(data)
        self.emit("OK " + verb)

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
        listener.bind(("127.0.0.1", port))
        listener.listen(5)
        self.emit("LISTEN %d" % listener.getsockname()[1])

        def accept():
            while True:
                conn, _ = listener.accept()
                with self.lock:
                    self.sessions += 1
                    session = self.sessions
                    self.current = conn
                threading.Thread(target=self.serve, args=(conn, session), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        for line in sys.stdin:
            self.command(line.strip())


if __name__ == "__main__":
    Smsc().run()
