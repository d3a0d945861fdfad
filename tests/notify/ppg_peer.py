"""A push proxy gateway standing in for the operator's: takes PAP 2.0
submissions over HTTP on 127.0.0.1 and answers each with the next status of
the list given (the last one repeats). Every submission is read with python's
own parsers (email for the multipart/related body, xml.dom.minidom for the
control document) and written as "key=value" lines to <dir>/push<N>.txt.

usage: ppg_peer.py <port file> <dir> <status>[,<status>...] [--port N]

It listens on port N (without it, a free port) and writes the port to
<port file> once it listens.
"""
import email
import email.policy
import http.server
import os
import sys
import xml.dom.minidom

port_file, out_dir, statuses = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
count = 0


def describe(headers, body):
    record = {"content_type": headers.get("Content-Type", ""),
              "authorization": headers.get("Authorization", "")}
    message = email.message_from_bytes(
        b"Content-Type: " + record["content_type"].encode() + b"\r\n\r\n" + body,
        policy=email.policy.compat32)
    parts = message.get_payload() if message.is_multipart() else []
    record["parts"] = len(parts)
    if len(parts) >= 1:
        control = parts[0].get_payload(decode=True)
        try:
            doc = xml.dom.minidom.parseString(control)
            push = doc.getElementsByTagName("push-message")[0]
            address = doc.getElementsByTagName("address")[0]
            record["push_id"] = push.getAttribute("push-id")
            record["address_value"] = address.getAttribute("address-value")
        except Exception as e:  # noqa: BLE001 - reported to the test
            record["xml_error"] = str(e)
    if len(parts) >= 2:
        record["push_content_type"] = parts[1].get("Content-Type", "")
        record["application_id"] = parts[1].get("X-Wap-Application-id", "")
        record["content_hex"] = parts[1].get_payload(decode=True).hex().upper()
    return record


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 - http.server's name
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = describe(self.headers, body)
        status = int(statuses[min(count, len(statuses) - 1)])
        count += 1
        record["answered"] = status
        path = os.path.join(out_dir, "push%d.txt" % count)
        with open(path + ".tmp", "w") as f:
            for key, value in record.items():
                f.write("%s=%s\n" % (key, str(value).replace("\n", " ")))
        os.rename(path + ".tmp", path)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
server = http.server.HTTPServer(("127.0.0.1", port), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
