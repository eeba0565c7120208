# Reads the program's exports with parsers nobody here wrote (Debian's python3-vobject and
# python3-icalendar), prints what they found, one record a line, and writes their own
# serialisation of the same objects back for the program to read.
#
#   pim_oracles.py CARDS.vcf CALENDAR.ics OUT.vcf OUT.ics > values.txt
#
# Fields are separated by U+001F, list entries by U+001E; a line feed in a value is U+001D.
import sys

import icalendar
import vobject

US, RS, LF = '\x1f', '\x1e', '\x1d'


def text(v):
    if v is None:
        return ''
    if isinstance(v, (list, tuple)):
        return ','.join(text(x) for x in v)
    return str(v)


def card_row(c):
    n = c.n.value
    row = ['CARD', c.fn.value, text(n.family), text(n.given), text(n.additional), text(n.prefix), text(n.suffix)]
    row.append(RS.join(e.value for e in c.contents.get('email', [])))
    row.append(RS.join(','.join(t.params.get('TYPE', [])) + '=' + t.value for t in c.contents.get('tel', [])))
    row.append(RS.join(c.org.value) if 'org' in c.contents else '')
    row.append(c.title.value if 'title' in c.contents else '')
    adrs = []
    for a in c.contents.get('adr', []):
        v = a.value
        adrs.append(','.join(a.params.get('TYPE', [])) + '=' + '|'.join(
            text(x) for x in (v.box, v.extended, v.street, v.city, v.region, v.code, v.country)))
    row.append(RS.join(adrs))
    row.append(c.bday.value if 'bday' in c.contents else '')
    row.append(c.note.value if 'note' in c.contents else '')
    return row


def when(prop):
    """An instant as Unix seconds; a date as D:YYYYMMDD; a floating time as F:YYYYMMDDTHHMMSS."""
    v = prop.dt
    if not hasattr(v, 'hour'):
        return 'D:' + v.strftime('%Y%m%d')
    if v.tzinfo is None:
        return 'F:' + v.strftime('%Y%m%dT%H%M%S')
    return str(int(v.timestamp()))


def event_row(e):
    start = e.get('DTSTART')
    if 'DTEND' in e:
        end = when(e.get('DTEND'))
    elif 'DURATION' in e:
        end = str(int((start.dt + e.decoded('DURATION')).timestamp()))
    else:
        end = ''
    exdates = []
    for ex in (e.get('EXDATE') if isinstance(e.get('EXDATE'), list) else [e.get('EXDATE')] if 'EXDATE' in e else []):
        exdates.extend(when(d) for d in ex.dts)
    rid = when(e.get('RECURRENCE-ID')) if 'RECURRENCE-ID' in e else ''
    return ['EVENT', str(e.get('UID')), str(e.get('SUMMARY', '')), when(start), end, RS.join(sorted(exdates)), rid,
            str(e.get('LOCATION', '')), str(e.get('DESCRIPTION', ''))]


def main():
    vcf, ics, out_vcf, out_ics = sys.argv[1:5]
    cards = list(vobject.readComponents(open(vcf, encoding='utf-8', newline='').read()))
    cal = icalendar.Calendar.from_ical(open(ics, 'rb').read())
    out = sys.stdout
    for c in cards:
        out.write(US.join(card_row(c)).replace('\n', LF) + '\n')
    for e in cal.walk('VEVENT'):
        out.write(US.join(event_row(e)).replace('\n', LF) + '\n')
    with open(out_vcf, 'w', encoding='utf-8', newline='') as f:
        f.write(''.join(c.serialize() for c in cards))
    with open(out_ics, 'wb') as f:
        f.write(cal.to_ical())


main()
