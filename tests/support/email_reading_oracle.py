#!/usr/bin/python3
"""Python's email package reading messages as a reading pane shows them, for the C++ tests.

    email_reading_oracle.py FILE...

Each FILE is one message. For each, one line of JSON:

    subject  the decoded Subject, or null
    from, to the mailboxes of those headers, each [display name, address]
    leaves   the leaf parts depth first (a message/rfc822 part is a leaf, its insides are not
             walked): [content type, filename or Content-Type name or null, decoded size or
             null for a message part]
    text     the first text/plain leaf that is not an attachment, decoded to text; null when
             there is none
"""
import email
import email.policy
import email.utils
import json
import sys
from email.header import decode_header, make_header


def mailboxes(legacy, name):
    # Display names through the older decoder: the header objects of policy.default put a blank
    # between adjacent encoded words in a phrase, which RFC 2047 6.2 says to ignore.
    value = legacy[name]
    if value is None:
        return []
    return [[str(make_header(decode_header(n))), a] for n, a in email.utils.getaddresses([str(value)])]


def leaves(part):
    if part.get_content_maintype() == "multipart" and part.is_multipart():
        for p in part.get_payload():
            yield from leaves(p)
    else:
        yield part


def view(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    legacy = email.message_from_bytes(raw, policy=email.policy.compat32)
    out, text = [], None
    for part in leaves(msg):
        size = None
        if part.get_content_maintype() != "message":
            size = len(part.get_payload(decode=True) or b"")
        out.append([part.get_content_type(), part.get_filename(), size])
        if text is None and part.get_content_type() == "text/plain" and part.get_content_disposition() != "attachment":
            text = part.get_content()
    subject = msg["subject"]
    print(json.dumps({"subject": None if subject is None else str(subject), "from": mailboxes(legacy, "from"),
                      "to": mailboxes(legacy, "to"), "leaves": out, "text": text}))


for arg in sys.argv[1:]:
    view(arg)
