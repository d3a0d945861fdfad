"""A mail client for the relay's POP3 server, on Python's poplib.

  pop3_peer.py mailbox PORT USER PASSWORD
      logs in, prints "stat=COUNT SIZE", then for each message
      "retr=HEX" (the message as poplib gives it back, its lines joined by
      CR LF, in hexadecimal), and QUITs

Errors are printed as "error=TEXT".
"""
import poplib
import sys


def mailbox(port, user, password):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user(user)
    p.pass_(password)
    count, size = p.stat()
    print("stat=%d %d" % (count, size))
    for n in range(1, count + 1):
        _, lines, _ = p.retr(n)
        print("retr=%s" % b"\r\n".join(lines).hex())
    p.quit()


def main():
    try:
        if sys.argv[1] == "mailbox":
            mailbox(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    except Exception as e:  # the test reads what went wrong
        print("error=%s" % e)


main()
