#!/usr/bin/env python3
"""A small UCP/EMI message centre for tests.

It listens on 127.0.0.1 (port N of "--port N", without it a free port; printed
as "LISTEN <port>"), accepts
client connections, answers open-session (60), submit (51) and alert (31)
operations, and can itself send deliver (52) and delivery-notification (53)
operations, on a client's connection or on a connection it opens to a port
given in a command.

Commands come as JSON lines on stdin; each is acknowledged with "OK <cmd>".
Every frame it receives is printed as one event line
    PDU <session> <name> key=value ...
with values percent-encoded, and connections as "SESSION <n>" and
"CLOSE <n>". The bytes of every frame read or written are printed too, as
    WIRE <session> <in|out> <hex>
so that a decoder of our own making is not the only judge of them. Frames
are checked here against the protocol's own rules: the length field, the
checksum (sum of the characters from TRN to the last '/', modulo 256) and the
field count of each operation. AMsg (MT=3) holds IRA characters, Latin-1
above them and the euro sign as 0x80.
"""
import json
import socket
import sys
import threading
import time
import urllib.parse

STX = b"\x02"
ETX = b"\x03"

# GSM 03.38 default alphabet and its extension table.
GSM_BASIC = (
    "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5"
    "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\x1b\u00c6\u00e6\u00df\u00c9"
    " !\"#\u00a4%&'()*+,-./0123456789:;<=>?"
    "\u00a1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7"
    "\u00bfabcdefghijklmnopqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0"
)
assert len(GSM_BASIC) == 128
GSM_EXT = {0x0A: "\f", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[",
           0x3D: "~", 0x3E: "]", 0x40: "|", 0x65: "\u20ac"}

# Field names of the 50 series, in order.
F50 = ["AdC", "OAdC", "AC", "NRq", "NAdC", "NT", "NPID", "LRq", "LRAd", "LPID", "DD", "DDT",
       "VP", "RPID", "SCTS", "Dst", "Rsn", "DSCTS", "MT", "NB", "Msg", "MMS", "PR", "DCs",
       "MCLs", "RPI", "CPg", "RPLy", "OTOA", "HPLMN", "XSer", "RES4", "RES5"]
F60 = ["OAdC", "OTON", "ONPI", "STYP", "PWD", "NPWD", "VERS", "LAdC", "LTON", "LNPI", "OPID",
       "RES1"]
F31 = ["AdC", "PID"]

lock = threading.Lock()
state = {
    "password": "pw",
    "submit_mode": "ack",
    "ec": "24",
    "scts": 0,
    "sessions": {},
    "next_session": 0,
}


def emit(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def q(value):
    return urllib.parse.quote(str(value), safe="")


def event(sid, name, fields):
    emit("PDU %d %s %s" % (sid, name, " ".join("%s=%s" % (k, q(v)) for k, v in fields.items())))


def gsm_decode(octets):
    out, esc = [], False
    for o in octets:
        if esc:
            out.append(GSM_EXT.get(o, "?"))
            esc = False
        elif o == 0x1B:
            esc = True
        elif o < 128:
            out.append(GSM_BASIC[o])
        else:
            out.append("?")
    return "".join(out)


def gsm_encode(text):
    out = []
    for ch in text:
        if ch in GSM_BASIC and ch != "\x1b":
            out.append(GSM_BASIC.index(ch))
        else:
            for k, v in GSM_EXT.items():
                if v == ch:
                    out += [0x1B, k]
                    break
            else:
                out.append(GSM_BASIC.index("?"))
    return bytes(out)


def ira_decode(octets):
    """AMsg: IRA characters, Latin-1 above them, the euro sign as 0x80."""
    return octets.decode("latin-1").replace("\x80", "\u20ac")


def ira_encode(text):
    return text.replace("\u20ac", "\x80").encode("latin-1", errors="replace")


def unpack7(octets, count):
    bits = int.from_bytes(octets, "little")
    return bytes((bits >> (7 * i)) & 0x7F for i in range(count))


def pack7(septets):
    bits = 0
    for i, s in enumerate(septets):
        bits |= (s & 0x7F) << (7 * i)
    n = (len(septets) * 7 + 7) // 8
    return bits.to_bytes(n, "little")


def alnum_decode(field):
    raw = bytes.fromhex(field)
    semi_octets = raw[0]
    return gsm_decode(unpack7(raw[1:], semi_octets * 4 // 7))


def alnum_encode(text):
    septets = gsm_encode(text)
    return "%02X" % ((len(septets) * 7 + 3) // 4) + pack7(septets).hex().upper()


def checksum(text):
    return "%02X" % (sum(text.encode("latin-1")) % 256)


def frame(trn, kind, ot, fields):
    data = "".join(f + "/" for f in fields)
    length = 2 + 1 + 5 + 1 + 1 + 1 + 2 + 1 + len(data) + 2
    body = "%02d/%05d/%s/%02d/%s" % (trn, length, kind, ot, data)
    return STX + (body + checksum(body)).encode("latin-1") + ETX


def parse(body):
    """Checks a frame body; (trn, kind, ot, fields) or raises ValueError."""
    text = body.decode("latin-1")
    if len(text) < 16:
        raise ValueError("short")
    if int(text[3:8]) != len(text):
        raise ValueError("length field %s but %d characters" % (text[3:8], len(text)))
    if checksum(text[:-2]) != text[-2:].upper():
        raise ValueError("checksum %s, computed %s" % (text[-2:], checksum(text[:-2])))
    parts = text[:-2].split("/")
    trn, kind, ot = int(parts[0]), parts[2], int(parts[3])
    fields = parts[4:-1]
    return trn, kind, ot, fields


def parse_xser(xser):
    out, i = {}, 0
    while i + 4 <= len(xser):
        t, n = int(xser[i:i + 2], 16), int(xser[i + 2:i + 4], 16)
        out[t] = xser[i + 4:i + 4 + 2 * n]
        i += 4 + 2 * n
    return out


def next_scts():
    with lock:
        state["scts"] += 1
        n = state["scts"]
    # DDMMYYhhmmss
    return "0101241200%02d" % n if n < 100 else "01012412%04d" % n


class Session:
    def __init__(self, conn, sid):
        self.conn = conn
        self.sid = sid
        self.trn = 0
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            emit("WIRE %d out %s" % (self.sid, data.hex()))
            self.conn.sendall(data)

    def send_operation(self, ot, fields):
        with self.send_lock:
            trn = self.trn
            self.trn = (self.trn + 1) % 100
            data = frame(trn, "O", ot, fields)
            emit("WIRE %d out %s" % (self.sid, data.hex()))
            self.conn.sendall(data)


def submit_event(fields):
    f = dict(zip(F50, fields))
    ev = {"count": len(fields), "AdC": f["AdC"], "OTOA": f["OTOA"], "MT": f["MT"], "NB": f["NB"],
          "NRq": f["NRq"], "NT": f["NT"], "RPID": f["RPID"], "XSer": f["XSer"]}
    ev["OAdC"] = alnum_decode(f["OAdC"]) if f["OTOA"] == "5039" else f["OAdC"]
    ev["OAdCRaw"] = f["OAdC"]
    if f["MT"] == "3":
        ev["text"] = ira_decode(bytes.fromhex(f["Msg"]))
    else:
        ev["TMsg"] = f["Msg"]
    xser = parse_xser(f["XSer"])
    ev["udh"] = xser.get(1, "")
    ev["dcs"] = xser.get(2, "")
    return ev


def handle(session, trn, kind, ot, fields):
    sid = session.sid
    if kind == "R":
        ev = {"trn": trn, "ack": fields[0] if fields else "", "count": len(fields)}
        if fields and fields[0] == "N" and len(fields) > 1:
            ev["ec"] = fields[1]
        event(sid, "resp%d" % ot, ev)
        return
    if ot == 60:
        f = dict(zip(F60, fields))
        pwd = bytes.fromhex(f.get("PWD", "")).decode("latin-1")
        event(sid, "login", {"trn": trn, "count": len(fields), "OAdC": f.get("OAdC", ""),
                             "OTON": f.get("OTON", ""), "ONPI": f.get("ONPI", ""),
                             "STYP": f.get("STYP", ""), "PWD": pwd, "VERS": f.get("VERS", "")})
        ok = len(fields) == len(F60) and pwd == state["password"]
        session.send(frame(trn, "R", 60, ["A", ""] if ok else ["N", "07", ""]))
    elif ot == 51:
        ev = submit_event(fields)
        ev["trn"] = trn
        if len(fields) != len(F50):
            session.send(frame(trn, "R", 51, ["N", "02", ""]))
            event(sid, "submit", ev)
            return
        if state["submit_mode"] == "ack":
            scts = next_scts()
            ev["SCTS"] = scts
            event(sid, "submit", ev)
            session.send(frame(trn, "R", 51, ["A", "", "%s:%s" % (fields[0], scts)]))
        else:
            event(sid, "submit", ev)
            session.send(frame(trn, "R", 51, ["N", state["ec"], ""]))
    elif ot == 31:
        event(sid, "alert", {"trn": trn, "count": len(fields), "AdC": fields[0] if fields else "",
                             "PID": fields[1] if len(fields) > 1 else ""})
        session.send(frame(trn, "R", 31, ["A", ""]))
    else:
        event(sid, "op%d" % ot, {"trn": trn})
        session.send(frame(trn, "R", ot, ["N", "03", ""]))


def serve(session):
    buf = b""
    emit("SESSION %d" % session.sid)
    try:
        while True:
            data = session.conn.recv(4096)
            if not data:
                break
            buf += data
            while True:
                s = buf.find(STX)
                if s < 0:
                    buf = b""
                    break
                e = buf.find(ETX, s)
                if e < 0:
                    buf = buf[s:]
                    break
                body, buf = buf[s + 1:e], buf[e + 1:]
                emit("WIRE %d in %s" % (session.sid, (STX + body + ETX).hex()))
                try:
                    trn, kind, ot, fields = parse(body)
                except ValueError as err:
                    event(session.sid, "bad_frame", {"why": str(err)})
                    continue
                handle(session, trn, kind, ot, fields)
    except OSError:
        pass
    emit("CLOSE %d" % session.sid)
    with lock:
        state["sessions"].pop(session.sid, None)
    try:
        session.conn.close()
    except OSError:
        pass


def add_session(conn):
    with lock:
        state["next_session"] += 1
        sid = state["next_session"]
        s = Session(conn, sid)
        state["sessions"][sid] = s
    t = threading.Thread(target=serve, args=(s,), daemon=True)
    t.start()
    return s


def pick_session(cmd):
    with lock:
        if not state["sessions"]:
            return None
        sid = cmd.get("session", "last")
        if sid == "last":
            sid = max(state["sessions"])
        return state["sessions"].get(int(sid))


def delivery_fields(cmd, ot):
    f = dict.fromkeys(F50, "")
    f["AdC"] = cmd.get("adc", "")
    if cmd.get("alnum"):
        f["OAdC"] = alnum_encode(cmd["oadc"])
        f["OTOA"] = "5039"
    else:
        f["OAdC"] = cmd.get("oadc", "")
    if ot == 53:
        f["SCTS"] = cmd["scts"]
        f["Dst"] = str(cmd.get("dst", 0))
        f["Rsn"] = "000"
        f["DSCTS"] = "010124120500"
    else:
        f["SCTS"] = "010124120000"
    if "tmsg" in cmd:
        f["MT"] = "4"
        f["NB"] = str(len(cmd["tmsg"]) * 4)
        f["Msg"] = cmd["tmsg"].upper()
    else:
        f["MT"] = "3"
        f["Msg"] = ira_encode(cmd.get("text", "")).hex().upper()
    xser = ""
    if cmd.get("udh"):
        xser += "01%02X%s" % (len(cmd["udh"]) // 2, cmd["udh"].upper())
    if "dcs" in cmd:
        xser += "0201%02X" % cmd["dcs"]
    f["XSer"] = xser
    return [f[k] for k in F50]


def dial_and_deliver(cmd):
    conn = socket.create_connection(("127.0.0.1", cmd["port"]), timeout=10)
    conn.settimeout(None)
    s = add_session(conn)
    s.send_operation(cmd.get("ot", 52), delivery_fields(cmd, cmd.get("ot", 52)))


def command(cmd):
    c = cmd["cmd"]
    if c == "password":
        state["password"] = cmd["value"]
    elif c == "submit_mode":
        state["submit_mode"] = cmd["mode"]
        state["ec"] = cmd.get("ec", "24")
    elif c in ("deliver", "notify"):
        s = pick_session(cmd)
        if s:
            ot = 52 if c == "deliver" else 53
            s.send_operation(ot, delivery_fields(cmd, ot))
    elif c == "dial":
        dial_and_deliver(cmd)
    elif c == "raw":
        s = pick_session(cmd)
        if s:
            s.send(bytes.fromhex(cmd["data"]))
    elif c == "frame":
        # A well-formed operation frame with the given fields and TRN.
        s = pick_session(cmd)
        if s:
            s.send(frame(cmd.get("trn", 0), "O", cmd["ot"], cmd["fields"]))
    elif c == "drop":
        s = pick_session(cmd)
        if s:
            try:
                s.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    emit("OK %s" % c)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
    server.bind(("127.0.0.1", port))
    server.listen(16)

    def accept_loop():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            add_session(conn)

    threading.Thread(target=accept_loop, daemon=True).start()
    emit("LISTEN %d" % server.getsockname()[1])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command(json.loads(line))
        except Exception as err:  # report and go on
            emit("ERROR %s" % q(err))
    server.close()


if __name__ == "__main__":
    main()
