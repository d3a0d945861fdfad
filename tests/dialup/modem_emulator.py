#!/usr/bin/env python3
"""A GPRS modem on one end of a pseudo-terminal pair, for the dial-up tests.

Usage: modem_emulator.py [--context N=APN ...] [--long-line N] DEVICE MODE
                         [ANSWER COMMAND ...]

Answers AT commands on DEVICE: "OK" to every command; AT+CGDCONT=? with the
context range 1-3; AT+CGDCONT? with the contexts defined so far;
AT+CGDCONT=<n>,"IP","<apn>" defines one. --context defines one from the
start; --long-line puts a line of N octets into the AT+CGDCONT? listing
ahead of its OK (a modem with a very long listing). ATD... is answered by MODE:
connect ("CONNECT 115200", then the answer command, when given, runs on the
line as its standard input and output: the answering pppd), busy,
no-carrier, no-dialtone, error, or silent (no answer).

Prints "READY" once the device is open and "CMD <command>" for every command
received. Ends when its standard input closes.
"""

import os
import re
import select
import sys

REPLIES = {
    "busy": b"\r\nBUSY\r\n",
    "no-carrier": b"\r\nNO CARRIER\r\n",
    "no-dialtone": b"\r\nNO DIALTONE\r\n",
    "error": b"\r\nERROR\r\n",
    "silent": b"",
}


def main():
    args = sys.argv[1:]
    contexts = {}
    long_line = 0
    while args and args[0].startswith("--"):
        option, value, args = args[0], args[1], args[2:]
        if option == "--context":
            cid, apn = value.split("=", 1)
            contexts[int(cid)] = apn
        elif option == "--long-line":
            long_line = int(value)
    device, mode = args[0], args[1]
    answer = args[2:]
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    print("READY", flush=True)
    pending = b""
    while True:
        ready, _, _ = select.select([fd, 0], [], [])
        if 0 in ready and not os.read(0, 1024):
            return  # the test is done with the modem
        if fd not in ready:
            continue
        data = os.read(fd, 1024)
        if not data:
            return
        pending += data
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            command = line.strip(b"\n ").decode("latin-1")
            if not command:
                continue
            print("CMD " + command, flush=True)
            upper = command.upper()
            if upper.startswith("ATD"):
                if mode != "connect":
                    os.write(fd, REPLIES[mode])
                    continue
                os.write(fd, b"\r\nCONNECT 115200\r\n")
                print("CONNECT", flush=True)
                if answer:
                    os.dup2(fd, 0)
                    os.dup2(fd, 1)
                    os.execvp(answer[0], answer)
                continue
            if upper == "AT+CGDCONT=?":
                os.write(fd, b'\r\n+CGDCONT: (1-3),"IP",,,(0-2),(0-4)\r\n\r\nOK\r\n')
                continue
            if upper == "AT+CGDCONT?":
                listed = "".join('+CGDCONT: %d,"IP","%s","",0,0\r\n' % (cid, apn)
                                 for cid, apn in sorted(contexts.items()))
                if long_line:
                    listed += "+CGDCONT: " + "X" * long_line + "\r\n"
                os.write(fd, ("\r\n" + listed + "\r\nOK\r\n").encode("latin-1"))
                continue
            define = re.match(r'AT\+CGDCONT=(\d+),"IP","([^"]*)"', command, re.I)
            if define:
                contexts[int(define.group(1))] = define.group(2)
            os.write(fd, b"\r\nOK\r\n")


if __name__ == "__main__":
    main()
