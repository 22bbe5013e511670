"""Reads a mail message on standard input with Python's email package and prints, as JSON, what
a mail reader would show: the decoded headers, the decoded body, the parser's complaints, and
the wire facts (longest line, bare line feeds)."""

import email
import email.policy
import json
import sys

raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
lines = raw.split(b"\r\n")
print(json.dumps({
    "headers": [name for name in msg.keys()],
    "from": str(msg["From"]),
    "to": str(msg["To"]),
    "subject": str(msg["Subject"]),
    "date": msg["Date"].datetime.timestamp(),
    "content_type": msg.get_content_type(),
    "charset": msg.get_content_charset(),
    "encoding": msg["Content-Transfer-Encoding"],
    "body": msg.get_payload(decode=True).replace(b"\r\n", b"\n").hex(),
    "defects": [type(d).__name__ for d in msg.defects] +
               [type(d).__name__ for h in msg.values() for d in h.defects],
    "longest_line": max(len(line) for line in lines),
    "bare_line_feeds": sum(line.count(b"\n") for line in lines),
}))
