#!/usr/bin/python3
"""What the live suite asks the harness's servers directly, as a user of them (no client code).

  servers.py deliver SMTP_PORT FILE        hands the message in FILE to the SMTP sink (which
                                           passes it to the mailboxes over LMTP)
  servers.py mailboxes IMAP_PORT USER      every mailbox of USER with its messages, as JSON:
                                           {name: [{uid, flags, subject, message_id,
                                           in_reply_to, references, from, to, cc}]}
  servers.py dav HTTPS_PORT CA USER PATH   the calendar or address data of every object of the
                                           DAV collection PATH (under /SOGo/dav/USER/), as JSON
                                           {href: data}, fetched with curl
  servers.py put HTTPS_PORT CA USER PATH FILE
                                           stores the iCalendar text of FILE as the object PATH
                                           (under /SOGo/dav/USER/) over CalDAV, as USER
"""

import email
import email.policy
import imaplib
import json
import re
import smtplib
import subprocess
import sys
import xml.etree.ElementTree as ET


def deliver(port, path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    to = [a.addr_spec for a in msg["To"].addresses]
    with smtplib.SMTP("127.0.0.1", int(port), timeout=30) as s:
        s.sendmail(msg["From"].addresses[0].addr_spec, to, raw)


def header(msg, name):
    v = msg.get(name)
    return None if v is None else " ".join(str(v).split())


def mailboxes(port, user):
    m = imaplib.IMAP4("127.0.0.1", int(port), timeout=30)
    m.login(user, user + "-pw")
    out = {}
    typ, listed = m.list()
    for line in listed:
        name = line.decode().rsplit(' "/" ', 1)[-1].strip('"')
        typ, _ = m.select('"%s"' % name, readonly=True)
        if typ != "OK":
            continue
        typ, data = m.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[HEADER])")
        msgs = []
        for item in data or []:
            if not isinstance(item, tuple):
                continue
            meta = item[0].decode()
            uid = int(re.search(r"UID (\d+)", meta).group(1))
            flags = re.search(r"FLAGS \(([^)]*)\)", meta).group(1).split()
            h = email.message_from_bytes(item[1], policy=email.policy.compat32)
            msgs.append({
                "uid": uid, "flags": flags, "subject": header(h, "Subject"),
                "message_id": header(h, "Message-ID"), "in_reply_to": header(h, "In-Reply-To"),
                "references": header(h, "References"), "from": header(h, "From"),
                "to": header(h, "To"), "cc": header(h, "Cc"),
            })
        out[name] = msgs
    m.logout()
    return out


REPORTS = {
    "Contacts": ('<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                 '<D:prop><C:address-data/></D:prop></C:addressbook-query>', "address-data"),
    "Calendar": ('<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
                 '<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name="VCALENDAR">'
                 '<C:comp-filter name="VEVENT"/></C:comp-filter></C:filter></C:calendar-query>', "calendar-data"),
}


def dav(port, ca, user, path):
    body, prop = REPORTS[path.split("/")[0]]
    url = "https://127.0.0.1:%s/SOGo/dav/%s/%s/" % (port, user, path.strip("/"))
    r = subprocess.run(["curl", "--noproxy", "*", "-sS", "--fail", "--max-time", "30", "--cacert", ca,
                        "-u", "%s:%s-pw" % (user, user), "-X", "REPORT", "-H", "Depth: 1",
                        "-H", "Content-Type: application/xml; charset=utf-8", "--data-binary", body, url],
                       capture_output=True, check=True)
    root = ET.fromstring(r.stdout)
    out = {}
    for resp in root.iter("{DAV:}response"):
        href = resp.findtext("{DAV:}href")
        for el in resp.iter():
            if el.tag.endswith("}" + prop) and el.text:
                out[href] = el.text
    return out


def put(port, ca, user, path, file):
    url = "https://127.0.0.1:%s/SOGo/dav/%s/%s" % (port, user, path.strip("/"))
    subprocess.run(["curl", "--noproxy", "*", "-sS", "--fail", "--max-time", "30", "--cacert", ca,
                    "-u", "%s:%s-pw" % (user, user), "-X", "PUT",
                    "-H", "Content-Type: text/calendar; charset=utf-8", "--data-binary", "@" + file, url],
                   check=True)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "deliver":
        deliver(*args)
    elif cmd == "mailboxes":
        print(json.dumps(mailboxes(*args)))
    elif cmd == "dav":
        print(json.dumps(dav(*args)))
    elif cmd == "put":
        put(*args)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
