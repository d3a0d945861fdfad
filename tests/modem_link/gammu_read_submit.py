#!/usr/bin/python3
"""SMS-SUBMIT PDUs as python-gammu reads them, for the modem sending tests.

Each argument is one PDU as hex, service-centre part included. One line a
PDU, tab-separated: "ok" (or "error <gammu's text>" and nothing more), the
destination, the UDH type gammu gives, the UDH as hex ("-" without one), the
coding, the message class, the validity, the number of characters (septets
or octets) gammu counts, and the text: hex of its UTF-8 for text codings (a
lone surrogate written as it stands), hex of the octets for 8-bit data.
"""
import sys

import gammu


def main():
    for pdu in sys.argv[1:]:
        try:
            sms = gammu.DecodePDU(bytes.fromhex(pdu), True)
        except Exception as e:  # gammu raises its own error classes
            print("error %s" % (e.args[0].get("Text") if e.args and isinstance(
                e.args[0], dict) else e))
            continue
        text = sms["Text"]
        if isinstance(text, str):
            # python-gammu hands over as many characters as the message has
            # septets, so a text with extension characters (two septets
            # each) comes with that many NULs or stray characters after it;
            # a GSM text holds no NUL ('@' comes as '@').
            if sms["Coding"].startswith("Default"):
                text = text.split("\x00", 1)[0]
            text = text.encode("utf-8", "surrogatepass")
        udh = sms["UDH"]["Text"]
        print("\t".join([
            "ok", sms["Number"] or "-", sms["UDH"]["Type"], udh.hex().upper() if udh else "-",
            sms["Coding"], str(sms["Class"]), sms["SMSC"]["Validity"], str(sms["Length"]),
            text.hex().upper() or "-"]))


if __name__ == "__main__":
    main()
