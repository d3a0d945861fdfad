#!/usr/bin/python3
"""SMS-DELIVER PDUs written by python-gammu, for the modem receive tests.

One line a PDU, tab-separated: a name, the PDU (service-centre part
included), and what the encoder was given: the sender, the user data header
as hex ("-" without one), the data as hex (of the UTF-8 text for GSM text,
of the UTF-16 units for UCS-2, else of the octets), "1" when the gateway
keeps the message as binary, else "0", and the data coding scheme.
For concatenated GSM text the data is what the encoder wrote after the
header: the packed septets with their fill bits.
"""
import datetime

import gammu

SMSC = {"Location": 0, "Number": "+447785016005", "Validity": "NA"}
WHEN = datetime.datetime(2025, 3, 14, 15, 9, 26)


def deliver(sms, sender):
    sms = dict(sms)
    sms.update(SMSC=SMSC, Number=sender, Type="Deliver", DateTime=WHEN)
    pdu = gammu.EncodePDU(sms, "Deliver")
    return pdu.hex().upper() if isinstance(pdu, bytes) else pdu


def encode(text, unicode=False, entry="Text", cls=-1):
    return gammu.EncodeSMS(
        {"Class": cls, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]})


def user_data(pdu):
    """The user data of an SMS-DELIVER PDU, after TP-UDL."""
    octets = bytes.fromhex(pdu)
    at = 1 + octets[0] + 1  # service centre, first octet
    at += 2 + (octets[at] + 1) // 2 + 2 + 7 + 1  # sender, PID, DCS, SCTS, UDL
    return octets[at:]


def emit(name, pdu, sender, udh, data, binary, dcs="00"):
    if isinstance(data, str):
        data = data.encode("utf-8")
    print("\t".join([name, pdu, sender, udh or "-", data.hex().upper(), "1" if binary else "0",
                     dcs]))


def main():
    text = "Price 5\u20ac [a] {b} ~c\\d^e|f"
    (sms,) = encode(text)
    emit("gsm-extension", deliver(sms, "+447700900101"), "+447700900101", "", text, False)

    (sms,) = encode("From a name")
    emit("alphanumeric-sender", deliver(sms, "InfoCo"), "InfoCo", "", "From a name", False)

    text = "Hi \U0001F600 \u263a"
    (sms,) = encode(text, unicode=True)
    emit("ucs2-surrogates", deliver(sms, "+447700900103"), "+447700900103", "",
         text.encode("utf-16-be"), True, "08")

    (sms,) = encode("Flash!", cls=0)
    emit("class-0", deliver(sms, "+447700900104"), "+447700900104", "", "Flash!", False, "F0")

    text = "Part text. " * 20
    for sms in encode(text, entry="ConcatenatedTextLong"):
        pdu = deliver(sms, "+447700900105")
        udh = sms["UDH"]["Text"]
        emit("concat-8bit-%d" % sms["UDH"]["PartNumber"], pdu, "+447700900105",
             udh.hex().upper(), user_data(pdu)[len(udh):], True)

    (sms,) = encode("x")
    udh = bytes.fromhex("0605040B8423F0")  # ports 2948 to 9200
    sms.update(Coding="8bit", Text=b"\x00\x01\xfe\xff", UDH={"Type": "UserUDH", "Text": udh})
    emit("8bit-ports", deliver(sms, "+447700900106"), "+447700900106", udh.hex().upper(),
         b"\x00\x01\xfe\xff", True, "04")


if __name__ == "__main__":
    main()
