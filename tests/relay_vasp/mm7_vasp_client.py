"""An MM7 VASP for the relay's process tests: posts one SubmitReq (SOAP in a
multipart/related body, with a text part) with Python's http.client, as
the VASP account acme (password Secret).

  mm7_vasp_client.py PORT RECIPIENT SUBJECT_XML [--report] [--read-reply]
                     [--sender ADDRESS] [--account NAME]

SUBJECT_XML goes into the <Subject> element as it stands: it is XML text
(references and entities are the relay's to read). --report asks for a
delivery report (DeliveryReport True), --read-reply for a read report
(ReadReply True), --sender names a SenderAddress (an RFC2822Address, or
"Number:+447700900123" and "ShortCode:1234" for those elements), --account
posts as another account (password Secret). Prints one line: the
HTTP status, "code=" and the answer's StatusCode, "id=" and its MessageID.
"""
import base64
import http.client
import re
import sys

port, recipient, subject = int(sys.argv[1]), sys.argv[2], sys.argv[3]
options = sys.argv[4:]


def option(name, default=""):
    return options[options.index(name) + 1] if name in options else default


account = option("--account", "acme")
sender = option("--sender")
kind, _, named = sender.partition(":") if sender.split(":")[0] in ("Number", "ShortCode") \
    else ("RFC2822Address", "", sender)
sender_xml = "<SenderAddress><%s>%s</%s></SenderAddress>" % (kind, named, kind) if sender else ""
report_xml = "<DeliveryReport>True</DeliveryReport>\r\n" if "--report" in options else ""
if "--read-reply" in options:
    report_xml += "<ReadReply>True</ReadReply>\r\n"
schema = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2"
soap = (
    '<?xml version="1.0" encoding="UTF-8"?>\r\n'
    '<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">\r\n'
    '<env:Header><TransactionID xmlns="%s" env:mustUnderstand="1">tx-py</TransactionID>'
    '</env:Header>\r\n'
    '<env:Body><SubmitReq xmlns="%s">\r\n<MM7Version>5.3.0</MM7Version>\r\n'
    '<SenderIdentification><VASPID>%s</VASPID>%s</SenderIdentification>\r\n'
    '<Recipients><To><RFC2822Address>%s</RFC2822Address></To></Recipients>\r\n'
    '%s<Subject>%s</Subject>\r\n<Content href="cid:part1"/>\r\n'
    '</SubmitReq></env:Body></env:Envelope>\r\n'
    % (schema, schema, account, sender_xml, recipient, report_xml, subject))
body = ("--b-mm7\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n"
        + soap + "\r\n--b-mm7\r\nContent-Type: text/plain\r\nContent-ID: <part1>\r\n\r\n"
        "Prices are up\r\n--b-mm7--\r\n").encode("utf-8")
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
connection.request("POST", "/mm7", body, {
    "Content-Type": 'multipart/related; boundary="b-mm7"; type="text/xml"; start="<mm7_msg>"',
    "Authorization": "Basic " + base64.b64encode((account + ":Secret").encode()).decode(),
    "SOAPAction": '""',
})
answer = connection.getresponse()
text = answer.read().decode("latin-1")


def element(name):
    found = re.search(r"<(?:\w+:)?%s>([^<]*)<" % name, text)
    return found.group(1) if found else ""


print("%d code=%s id=%s" % (answer.status, element("StatusCode"), element("MessageID")))
