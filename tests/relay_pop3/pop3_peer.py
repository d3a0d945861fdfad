"""A mail client for the relay's POP3 server, on Python's poplib.

  pop3_peer.py mailbox PORT USER PASSWORD
      logs in, prints "stat=COUNT SIZE", then for each message
      "retr=HEX" (the message as poplib gives it back, its lines joined by
      CR LF, in hexadecimal) and "text=HEX" (its text as Python's email
      parser decodes it, in UTF-8), and QUITs

  pop3_peer.py reuse PORT USER PASSWORD QDIR
      two sessions A and B of one mailbox: B deletes message 1 and QUITs;
      a new text message is then published under the same file name in
      QDIR (as the gateway does: written whole, then renamed); A prints
      "a_retr=" its answer to RETR 1, deletes message 1 and prints
      "a_quit=" its answer to QUIT; then the mailbox is read as above

Errors are printed as "error=TEXT".
"""
import email
import email.policy
import os
import poplib
import sys

LATER = (b"[SMS]\r\nSender=447700900006\r\nPhoneNumber=447000001\r\n"
         b"Data=arrived later\r\ndcs=00\r\nBinary=0\r\n")


def mailbox(port, user, password):
    p = login(port, user, password)
    count, size = p.stat()
    print("stat=%d %d" % (count, size))
    for n in range(1, count + 1):
        _, lines, _ = p.retr(n)
        mail = b"\r\n".join(lines)
        print("retr=%s" % mail.hex())
        text = email.message_from_bytes(mail, policy=email.policy.default).get_content()
        print("text=%s" % text.encode("utf-8").hex())
    p.quit()


def login(port, user, password):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user(user)
    p.pass_(password)
    return p


def reuse(port, user, password, qdir):
    a = login(port, user, password)
    b = login(port, user, password)
    name = a.uidl(1).split()[2].decode()
    b.dele(1)
    b.quit()
    tmp = os.path.join(qdir, "later.tmp")
    with open(tmp, "wb") as f:
        f.write(LATER)
    os.rename(tmp, os.path.join(qdir, name))
    try:
        print("a_retr=%s" % a.retr(1)[0].decode())
    except poplib.error_proto as e:
        print("a_retr=%s" % e.args[0].decode())
    a.dele(1)
    print("a_quit=%s" % a.quit().decode())
    mailbox(port, user, password)


def main():
    try:
        if sys.argv[1] == "mailbox":
            mailbox(int(sys.argv[2]), sys.argv[3], sys.argv[4])
        elif sys.argv[1] == "reuse":
            reuse(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    except Exception as e:  # the test reads what went wrong
        print("error=%s" % e)


main()
