#!/usr/bin/env python3
"""A GSM modem on a pseudo-terminal, for the gateway's modem-link tests.

Written from the AT command definitions of 3GPP TS 27.007 and 27.005 and the
PDU layouts of TS 23.040. The gateway opens the terminal named on the first
line this script prints ("PTY <path>").

Modem side: V.250 echo (on after reset, ATE0 turns it off), verbose result
codes, AT+CSMS, AT+CMGF (0 PDU, 1 text), AT+CPMS, AT+CNMI, AT+CMEE, AT+CSCA,
AT+CPIN, AT+CFUN, AT+CNMA, AT+CSCS, AT+CMGS (the "> " prompt, the PDU or in
text mode the text ended by Ctrl-Z, answered "+CMGS: <mr>"), AT+CMGL, AT+CMGR
and AT+CMGD on one storage, and the unsolicited +CMTI (a message stored) and
+CDS (a status report). Each answer goes out in one write, as a modem sends
it back to back on the line; the entries of a text-mode listing and the
around_send items below each come in a write of their own, a moment apart.

Test side, one JSON object a line on stdin, each answered "OK <cmd>":
  {"cmd":"store","sender":"+4477...","text":"..."}  store an SMS-DELIVER, +CMTI
  {"cmd":"report","mr":N,"recipient":"+44...","status":0}  send a +CDS, in
      the current mode: the PDU on the line after "+CDS: <length>", or in
      text mode the fields on the one line "+CDS: <fo>,<mr>,<ra>,<tora>,
      <scts>,<dt>,<st>"
  {"cmd":"store_report","mr":N,"recipient":"+44...","status":0}  store a
      status report (no +CDSI), listed as its PDU in PDU mode and as
      "+CMGL: <index>,<stat>,<fo>,<mr>,..." without a body in text mode
  {"cmd":"store_pdus","pdus":["<hex>",...],"notify":true,"cut_to":N,"cut_listings":K}
      store the PDUs as they are (service-centre part included), each with
      a +CMTI unless notify is false; with cut_to, the first K listings of
      each (1 when not given) give only its first N hex digits, under a
      header with its whole length, as a modem that loses part of a line
  {"cmd":"store_text","sender":"+44...","texts":["...",...],"time":"25/03/14,15:09:26+04",
   "first_free":false}  store text-mode entries (listed in text mode only),
      without +CMTI, listed with the service centre time stamp given (that
      one when not given; none listed for ""); with first_free at the lowest
      free indices, as a modem fills its storage, otherwise after the last
      index used
  {"cmd":"count"}  answered "STORED <n>" (messages in the storage) before "OK count"
  {"cmd":"cms_error","code":N,"count":K}  answer the next K AT+CMGS with an error
  {"cmd":"cmgd_error","count":K}  answer the next K AT+CMGD with an error,
      deleting nothing
  {"cmd":"cmgd_unanswered","delete":true,"then_store_text":{"sender":...,
   "text":...,"time":...},"then_store":{"sender":...,"text":...},"notify":false}
      the next AT+CMGD not yet given such an item gets no answer, as when
      the line loses it: with delete (the default) it deletes the entry, and
      with then_store_text a text-mode entry, with then_store an SMS-DELIVER
      (the PDU "store" makes of that sender and text), comes at once at the
      lowest free index (with delete, the one just freed when none below it
      is), as a message the modem receives meanwhile; with notify, announced
      by its +CMTI; with notify_cut N instead, announced by a +CMTI that
      follows the result of the next command, its first N characters (the
      line break before it counted) in the same write as that result and
      the rest a moment later, as a read ending there cuts it
  {"cmd":"stay_unread","on":true}  leave the entries a listing gives as they
      were (unread ones stay unread), as some modems do
  {"cmd":"chatter","after_listing":["^RSSI: 12",...],"every":2.0,"line":"...",
   "before_answer":["+CREG: 1",...],"between_entries":["RING",...]}
      unsolicited result codes, as many USB modems send on their AT port:
      the after_listing lines right after the result of every AT+CMGL, the
      between_entries lines after each entry of a listing, the line every so
      many seconds (between commands, never inside a reply), and the
      before_answer lines before the echo and answer of every command, each
      on its own write a moment apart
  {"cmd":"charset","name":"GSM"}  the TE character set AT+CSCS? reports
  {"cmd":"around_send","sends":[{"before_prompt":[...],"before_result":[...]},...]}
      what the next AT+CMGS commands (one entry each) meet: unsolicited lines
      or received messages sent right before the "> " prompt and between the
      body and the "+CMGS: <mr>" result, each on its own write a moment
      apart; an item is a line ("^RSSI: 14") or a message
      ({"sender":"+44...","text":"..."}) sent as +CMT in the current mode
Each +CMT and +CDS after AT+CSMS=1 waits for one AT+CNMA; an AT+CNMA that nothing
waits for is answered "+CMS ERROR: 340". A PDU body that is not the TPDU of
the announced length, or that python-gammu cannot read, is answered
"+CMS ERROR: 304", as a modem refuses a malformed PDU.
Events on stdout: "CMD <command line>", "PDU <hex>" (each body after AT+CMGS
in PDU mode), "TEXT <hex of the bytes>" (each body in text mode), "MR <mr>
<body>" (the reference given to it), "BADPDU <why>", "CNMA ok" or "CNMA
unexpected" (each acknowledgement), "UNANSWERED <command line>" (an AT+CMGD
left without an answer).
"""
import json
import os
import select
import sys
import time
import tty

try:
    import gammu
except ImportError:  # the length and hex checks still apply
    gammu = None

CTRL_Z = 0x1A
ESC = 0x1B


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def semi_octets(digits):
    if len(digits) % 2:
        digits += "F"
    return "".join(digits[i + 1] + digits[i] for i in range(0, len(digits), 2))


def address(number):
    """TP address: digit count, type of number, swapped semi-octets."""
    intl = number.startswith("+")
    digits = number.lstrip("+")
    return "%02X%s%s" % (len(digits), "91" if intl else "81", semi_octets(digits))


def sc_address(number):
    """Service-centre address: octet count (type included), type, digits."""
    digits = number.lstrip("+")
    body = "91" + semi_octets(digits)
    return "%02X%s" % (len(body) // 2, body)


def timestamp(y, mo, d, h, mi, s, tz_quarters=0):
    return semi_octets("%02d%02d%02d%02d%02d%02d%02d" % (y % 100, mo, d, h, mi, s, tz_quarters))


def pack_septets(text):
    """GSM default alphabet for the characters it shares with ASCII."""
    bits = 0
    nbits = 0
    octets = []
    for ch in text:
        code = ord(ch)
        if not (ch.isalnum() and code < 128) and ch not in " .,!?":
            raise ValueError("character outside the test alphabet: %r" % ch)
        bits |= code << nbits
        nbits += 7
        while nbits >= 8:
            octets.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        octets.append(bits & 0xFF)
    return "".join("%02X" % o for o in octets)


SMSC = "+447785016005"


def deliver_pdu(sender, text):
    tpdu = "04" + address(sender) + "00" + "00" + timestamp(25, 3, 14, 15, 9, 26, 4)
    tpdu += "%02X" % len(text) + pack_septets(text)
    return sc_address(SMSC) + tpdu, len(tpdu) // 2


def status_report_pdu(mr, recipient, status):
    tpdu = "06" + "%02X" % mr + address(recipient)
    tpdu += timestamp(25, 3, 14, 15, 0, 0) + timestamp(25, 3, 14, 15, 1, 0) + "%02X" % status
    return sc_address(SMSC) + tpdu, len(tpdu) // 2


def status_report_fields(mr, recipient, status):
    """The same report in text mode: <fo>,<mr>,<ra>,<tora>,<scts>,<dt>,<st>."""
    return '6,%d,"%s",%d,"25/03/14,15:00:00+00","25/03/14,15:01:00+00",%d' % (
        mr, recipient, 145 if recipient.startswith("+") else 129, status)


class Modem:
    def __init__(self, fd):
        self.fd = fd
        self.echo = True
        self.pdu_mode = True
        self.inbuf = bytearray()
        self.body = None  # bytes of a message body after the prompt
        self.pending_length = 0
        self.storage = {}  # index -> [stat, pdu, tpdu length]
        self.next_index = 1
        self.next_mr = 40
        self.cms_errors = []
        self.charset = "IRA"
        self.text_body = False  # the body being read is a text-mode one
        self.cmgd_errors = 0
        self.cmgd_unanswered = []  # one item for each coming unanswered AT+CMGD
        self.text_times = {}  # index -> time stamp of a text-mode entry
        self.stay_unread = False  # listings leave unread entries unread
        self.after_listing = []  # unsolicited lines after each listing
        self.between_entries = []  # unsolicited lines after each listing entry
        self.cuts = {}  # index -> [hex digits listed, listings left cut]
        self.before_answer = []  # unsolicited lines before each answer
        self.chatter_every = 0.0
        self.chatter_line = ""
        self.next_chatter = None
        self.around_send = []  # one entry for each coming AT+CMGS
        self.this_send = {}
        self.acknowledged = False  # AT+CSMS=1: each +CMT waits for AT+CNMA
        self.unacknowledged = 0
        self.held = None  # output of the answer being given
        self.cut_notice = None  # [notice, characters in the next answer's write]

    def send(self, text):
        if self.held is not None:
            self.held += text.encode("latin-1")
            return
        self.write(text.encode("latin-1"))

    def flush(self):
        """Writes what the answer so far holds, as one burst."""
        if self.held:
            data = bytes(self.held)
            self.held = bytearray()
            self.write(data)

    def answering(self, answer):
        """Runs answer() with its output sent in one write at its end (and
        where it flushes), as a modem sends a reply back to back on the line."""
        self.held = bytearray()
        try:
            answer()
            self.flush()
        finally:
            self.held = None

    def write(self, data):
        while data:
            try:
                n = os.write(self.fd, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [self.fd], [], 1.0)

    def result(self, text="OK"):
        self.send("\r\n" + text + "\r\n")

    def unsolicited(self, line):
        self.send("\r\n" + line + "\r\n")

    def indication(self, sender, text):
        if self.pdu_mode:
            pdu, length = deliver_pdu(sender, text)
            self.unsolicited("+CMT: ,%d\r\n%s" % (length, pdu))
        else:
            self.unsolicited('+CMT: "%s",,"25/03/14,15:09:26+04"\r\n%s' % (sender, text))
        if self.acknowledged:
            self.unacknowledged += 1

    def send_items(self, items):
        for item in items:
            if isinstance(item, dict):
                self.indication(item["sender"], item["text"])
            else:
                self.unsolicited(item)
            self.flush()
            time.sleep(0.3)  # each on its own read

    def pdu_fault(self, body):
        """Why a PDU body cannot be sent; None when it can."""
        try:
            octets = bytes.fromhex(body)
        except ValueError:
            return "not hex"
        if not octets or len(octets) - 1 - octets[0] != self.pending_length:
            return "not a TPDU of %d octets" % self.pending_length
        if gammu is not None:
            try:
                gammu.DecodePDU(octets, True)
            except Exception as e:  # gammu raises its own error classes
                return "gammu: %s" % e
        return None

    def chatter_wait(self):
        """Seconds until the next timed unsolicited line (None: none)."""
        if self.next_chatter is None:
            return None
        return max(0.0, self.next_chatter - time.monotonic())

    def chatter(self):
        if self.next_chatter is None or time.monotonic() < self.next_chatter:
            return
        self.next_chatter = time.monotonic() + self.chatter_every
        if self.body is None:  # not between the prompt and the body
            self.unsolicited(self.chatter_line)

    def feed(self, data):
        self.inbuf += data
        while True:
            if self.body is not None:
                ends = [i for i in (self.inbuf.find(bytes([CTRL_Z])), self.inbuf.find(bytes([ESC])))
                        if i >= 0]
                if not ends:
                    return
                end = min(ends)
                self.body += self.inbuf[:end]
                cancelled = self.inbuf[end] == ESC
                del self.inbuf[: end + 1]
                raw = bytes(self.body)
                self.body = None
                if self.text_body:
                    out("TEXT " + raw.hex().upper())
                else:
                    out("PDU " + raw.decode("latin-1"))
                self.answering(lambda: self.message_body(raw.decode("latin-1"), cancelled))
                continue
            cr = self.inbuf.find(b"\r")
            if cr < 0:
                if len(self.inbuf) > 4096:  # no command line is that long
                    del self.inbuf[:]
                    self.result("ERROR")
                return
            line = self.inbuf[:cr].decode("latin-1").strip("\n ")
            del self.inbuf[: cr + 1]
            self.answering(lambda: self.answer(line))

    def answer(self, line):
        if line:
            self.send_items(self.before_answer)
        if self.echo:
            self.send(line + "\r")
        if line:
            out("CMD " + line)
            notice, self.cut_notice = self.cut_notice, None
            self.command(line)
            if notice:
                text, first = notice
                self.send(text[:first])
                self.flush()
                time.sleep(0.3)  # the rest on a read of its own
                self.send(text[first:])

    def message_body(self, body, cancelled):
        if cancelled:
            self.result("OK")
            return
        self.send_items(self.this_send.get("before_result", []))
        fault = None if self.text_body else self.pdu_fault(body)
        if fault:
            out("BADPDU " + fault)
            self.result("+CMS ERROR: 304")
            return
        if self.cms_errors:
            code = self.cms_errors.pop(0)
            self.result("+CMS ERROR: %d" % code)
            return
        mr = self.next_mr
        self.next_mr = self.next_mr % 255 + 1
        out("MR %d %s" % (mr, body if not self.text_body else body.encode("latin-1").hex()))
        self.send("\r\n+CMGS: %d\r\n" % mr)
        self.result("OK")

    def command(self, line):
        upper = line.upper()
        if not upper.startswith("AT"):
            self.result("ERROR")
            return
        cmd = upper[2:]
        if cmd in ("", "Z", "E0", "E1", "E0V1", "V1", "E0V1Q0"):
            if cmd == "Z" or "E1" in cmd:
                self.echo = True
            if "E0" in cmd:
                self.echo = False
            self.result()
        elif cmd == "+CPIN?":
            self.send("\r\n+CPIN: READY\r\n")
            self.result()
        elif cmd.startswith("+CPIN="):
            self.result()
        elif cmd == "+CFUN?":
            self.send("\r\n+CFUN: 1\r\n")
            self.result()
        elif cmd.startswith("+CFUN="):
            self.result()
        elif cmd == "+CSMS?":
            self.send("\r\n+CSMS: 1,1,1,1\r\n")
            self.result()
        elif cmd.startswith("+CSMS="):
            self.acknowledged = cmd == "+CSMS=1"
            self.send("\r\n+CSMS: 1,1,1\r\n")
            self.result()
        elif cmd.startswith("+CMGF="):
            self.pdu_mode = cmd[6:] == "0"
            self.result()
        elif cmd == "+CPMS=?":
            self.send('\r\n+CPMS: ("SM"),("SM"),("SM")\r\n')
            self.result()
        elif cmd == "+CPMS?" or cmd.startswith("+CPMS="):
            if cmd.startswith("+CPMS=") and '"SM"' not in cmd:
                self.result("+CMS ERROR: 302")
                return
            used = len(self.storage)
            self.send('\r\n+CPMS: "SM",%d,30,"SM",%d,30,"SM",%d,30\r\n' % (used, used, used))
            self.result()
        elif cmd.startswith("+CNMI"):
            if cmd == "+CNMI?":
                self.send("\r\n+CNMI: 2,1,0,1,0\r\n")
            self.result()
        elif cmd == "+CNMA":
            if self.unacknowledged:
                self.unacknowledged -= 1
                out("CNMA ok")
                self.result()
            else:
                out("CNMA unexpected")
                self.result("+CMS ERROR: 340")
        elif cmd.startswith("+CMEE=") or cmd.startswith("+CGSMS"):
            self.result()
        elif cmd == "+CSCA?":
            self.send('\r\n+CSCA: "%s",145\r\n' % SMSC)
            self.result()
        elif cmd == "+CSCS?":
            self.send('\r\n+CSCS: "%s"\r\n' % self.charset)
            self.result()
        elif cmd.startswith("+CMGS="):
            arg = cmd[6:]
            quoted = len(arg) > 2 and arg[0] == '"' and arg[-1] == '"'
            if (self.pdu_mode and not arg.isdigit()) or (not self.pdu_mode and not quoted):
                self.result("ERROR")
                return
            self.text_body = not self.pdu_mode
            self.pending_length = int(arg) if self.pdu_mode else 0
            self.this_send = self.around_send.pop(0) if self.around_send else {}
            self.send_items(self.this_send.get("before_prompt", []))
            self.body = bytearray()
            self.send("\r\n> ")
        elif cmd.startswith("+CMGL") and not self.pdu_mode:
            # Text mode: the entries stored with store_text, written one at a
            # time as a slow line brings them.
            states = {'"REC UNREAD"': 0, '"REC READ"': 1, '"ALL"': 4}
            if cmd[6:] not in states:
                self.result("+CMS ERROR: 302")
                return
            wanted = states[cmd[6:]]
            for index in sorted(self.storage):
                entry = self.storage[index]
                if len(entry) < 5 or (wanted != 4 and entry[0] != wanted):
                    continue
                stat = "REC UNREAD" if entry[0] == 0 else "REC READ"
                if len(entry) > 5:  # a status report: its fields, no body
                    self.send('\r\n+CMGL: %d,"%s",%s\r\n' % (index, stat, entry[5]))
                else:
                    stamp = self.text_times[index]
                    self.send('\r\n+CMGL: %d,"%s","%s",,%s\r\n%s'
                              % (index, stat, entry[3], '"%s"' % stamp if stamp else "",
                                 entry[4]))
                for line in self.between_entries:
                    self.unsolicited(line)
                if not self.stay_unread:
                    entry[0] = 1  # listed: now read
                self.flush()
                time.sleep(0.2)
            self.result()
            for line in self.after_listing:
                self.unsolicited(line)
        elif cmd.startswith("+CMGL"):
            wanted = cmd[6:] if cmd.startswith("+CMGL=") else "0"
            if not wanted.isdigit() or int(wanted) > 4:
                self.result("+CMS ERROR: 302")
                return
            wanted = int(wanted)
            for index in sorted(self.storage):
                entry = self.storage[index]
                if wanted == 4 or entry[0] == wanted:
                    pdu = entry[1]
                    cut = self.cuts.get(index)
                    if cut and cut[1] > 0:
                        pdu = pdu[:cut[0]]
                        cut[1] -= 1
                    self.send("\r\n+CMGL: %d,%d,,%d\r\n%s" % (index, entry[0], entry[2], pdu))
                    for line in self.between_entries:
                        self.unsolicited(line)
                    if entry[0] == 0 and not self.stay_unread:
                        entry[0] = 1  # listed: now read
            self.result()
            for line in self.after_listing:
                self.unsolicited(line)
        elif cmd.startswith("+CMGR="):
            arg = cmd[6:]
            entry = self.storage.get(int(arg)) if arg.isdigit() else None
            if entry is None:
                self.result("+CMS ERROR: 321")
                return
            self.send("\r\n+CMGR: %d,,%d\r\n%s\r\n" % (entry[0], entry[2], entry[1]))
            entry[0] = 1
            self.result()
        elif cmd.startswith("+CMGD="):
            arg = cmd[6:].split(",")[0]
            if not arg.isdigit() or int(arg) not in self.storage:
                self.result("+CMS ERROR: 321")
                return
            if self.cmgd_errors:
                self.cmgd_errors -= 1
                self.result("+CMS ERROR: 320")
                return
            if self.cmgd_unanswered:
                item = self.cmgd_unanswered.pop(0)
                if item.get("delete", True):
                    del self.storage[int(arg)]
                index = None
                then = item.get("then_store_text")
                if then:
                    index = self.store_text(then["sender"], [then["text"]], then.get("time"), True)
                then = item.get("then_store")
                if then:
                    index = self.free_index()
                    pdu, length = deliver_pdu(then["sender"], then["text"])
                    self.storage[index] = [0, pdu, length]
                if index is not None and item.get("notify", False):
                    self.send('\r\n+CMTI: "SM",%d\r\n' % index)
                if index is not None and "notify_cut" in item:
                    self.cut_notice = ['\r\n+CMTI: "SM",%d\r\n' % index, int(item["notify_cut"])]
                out("UNANSWERED " + line)
                return
            del self.storage[int(arg)]
            self.result()
        else:
            self.result("ERROR")

    def free_index(self):
        """The lowest index free, as a modem fills its storage."""
        index = 1
        while index in self.storage:
            index += 1
        self.next_index = max(self.next_index, index + 1)
        return index

    def store_text(self, sender, texts, time_stamp=None, first_free=False):
        """Stores the entries; the index of the last one."""
        index = None
        for text in texts:
            if first_free:
                index = self.free_index()
            else:
                index = self.next_index
                self.next_index += 1
            self.storage[index] = [0, "", 0, sender, text]
            self.text_times[index] = "25/03/14,15:09:26+04" if time_stamp is None else time_stamp
        return index

    def control(self, request):
        cmd = request.get("cmd")
        if cmd == "store":
            pdu, length = deliver_pdu(request["sender"], request["text"])
            index = self.next_index
            self.next_index += 1
            self.storage[index] = [0, pdu, length]
            self.send('\r\n+CMTI: "SM",%d\r\n' % index)
        elif cmd == "store_pdus":
            for pdu in request["pdus"]:
                index = self.next_index
                self.next_index += 1
                sca = int(pdu[:2], 16)
                self.storage[index] = [0, pdu, len(pdu) // 2 - 1 - sca]
                if "cut_to" in request:
                    self.cuts[index] = [int(request["cut_to"]), int(request.get("cut_listings", 1))]
                if request.get("notify", True):
                    self.send('\r\n+CMTI: "SM",%d\r\n' % index)
        elif cmd == "store_text":
            self.store_text(request["sender"], request["texts"], request.get("time"),
                            bool(request.get("first_free", False)))
        elif cmd == "count":
            out("STORED %d" % len(self.storage))
        elif cmd == "report":
            report = (int(request["mr"]), request["recipient"], int(request.get("status", 0)))
            if self.pdu_mode:
                pdu, length = status_report_pdu(*report)
                self.send("\r\n+CDS: %d\r\n%s\r\n" % (length, pdu))
            else:
                self.send("\r\n+CDS: %s\r\n" % status_report_fields(*report))
            if self.acknowledged:
                self.unacknowledged += 1
        elif cmd == "store_report":
            report = (int(request["mr"]), request["recipient"], int(request.get("status", 0)))
            pdu, length = status_report_pdu(*report)
            index = self.next_index
            self.next_index += 1
            self.storage[index] = [0, pdu, length, None, None, status_report_fields(*report)]
        elif cmd == "cms_error":
            self.cms_errors += [int(request["code"])] * int(request.get("count", 1))
        elif cmd == "cmgd_error":
            self.cmgd_errors += int(request.get("count", 1))
        elif cmd == "cmgd_unanswered":
            self.cmgd_unanswered.append(request)
        elif cmd == "stay_unread":
            self.stay_unread = bool(request.get("on", True))
        elif cmd == "chatter":
            self.after_listing = list(request.get("after_listing", []))
            self.chatter_every = float(request.get("every", 0))
            self.chatter_line = request.get("line", "")
            self.before_answer = list(request.get("before_answer", []))
            self.between_entries = list(request.get("between_entries", []))
            self.next_chatter = (time.monotonic() + self.chatter_every
                                 if self.chatter_every > 0 and self.chatter_line else None)
        elif cmd == "charset":
            self.charset = request["name"]
        elif cmd == "around_send":
            self.around_send += list(request["sends"])
        out("OK " + str(cmd))


def main():
    master, slave = os.openpty()
    # The line discipline must not echo or translate: the modem answers itself.
    tty.setraw(slave)
    os.set_blocking(master, False)
    out("PTY " + os.ttyname(slave))
    modem = Modem(master)
    stdin = sys.stdin.fileno()
    while True:
        wait = modem.chatter_wait()
        wait = 1.0 if wait is None else min(wait, 1.0)
        ready, _, _ = select.select([master, stdin], [], [], wait)
        modem.chatter()
        if master in ready:
            try:
                data = os.read(master, 4096)
            except (BlockingIOError, OSError):
                data = b""
            if data:
                modem.feed(data)
        if stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            line = line.strip()
            if line:
                modem.control(json.loads(line))


if __name__ == "__main__":
    main()
