#!/usr/bin/python3
"""Python's email package as an outside reader of messages, for the C++ tests.

    email_oracle.py FILE...

Each FILE is one message. For each, one line of tab-separated fields, every value the hex of its
UTF-8 bytes ("-" when absent) so that any text survives the trip:

    defects  the number of defects recorded on the message, its headers and its parts
    longest  the longest line of the file in octets, without its CR LF
    subject  the decoded Subject
    from     the display name and address of each From, To and Cc mailbox, "name <addr>" joined
    to       by a line feed
    cc
    parts    per leaf part: its Content-Disposition filename and Content-Type name, joined by a
             line feed, parts separated by a line feed too
"""
import email
import email.policy
import email.utils
import sys
from email.header import decode_header, make_header


def hexed(text):
    return "-" if text is None else text.encode("utf-8", "surrogatepass").hex()


def mailboxes(legacy, name):
    # The display names through the older decoder: the header objects of policy.default put a
    # blank between adjacent encoded words in a phrase, which RFC 2047 6.2 says to ignore.
    value = legacy[name]
    if value is None:
        return None
    boxes = email.utils.getaddresses([str(value)])
    return "\n".join(f"{make_header(decode_header(n))} <{a}>" for n, a in boxes)


def defects(msg):
    n = len(msg.defects)
    for part in msg.walk():
        if part is not msg:
            n += len(part.defects)
        for key in part.keys():
            for value in part.get_all(key):
                n += len(getattr(value, "defects", ()))
    return n


def view(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    legacy = email.message_from_bytes(raw, policy=email.policy.compat32)
    longest = max((len(line) for line in raw.split(b"\r\n")), default=0)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        ctype = part["content-type"]
        name = ctype.params.get("name") if ctype is not None else None
        parts.append(str(part.get_filename()))
        parts.append(str(name))
    subject = msg["subject"]
    fields = [str(defects(msg)), str(longest), hexed(None if subject is None else str(subject)),
              hexed(mailboxes(legacy, "from")), hexed(mailboxes(legacy, "to")), hexed(mailboxes(legacy, "cc")),
              hexed("\n".join(parts))]
    print("\t".join(fields))


for arg in sys.argv[1:]:
    view(arg)
