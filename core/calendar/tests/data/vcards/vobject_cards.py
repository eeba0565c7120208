# Writes vobject-cards.vcf (run: /usr/bin/python3 vobject_cards.py) with python3-vobject (Debian): structured values holding the
# separators, long folded lines, several TEL/EMAIL/ADR types.
import vobject

def card(fn, family, given, additional, prefix, suffix):
    c = vobject.vCard()
    c.add('fn').value = fn
    c.add('n').value = vobject.vcard.Name(family=family, given=given, additional=additional,
                                          prefix=prefix, suffix=suffix)
    return c

a = card('C;D, "E" \\ F', 'C;D', 'E,F', 'G\\H', 'Prof.', 'PhD')
a.add('org').value = ['Acme; Inc.', 'R,D']
a.add('title').value = 'Chief, Head; Boss'
e = a.add('email'); e.value = 'c.d@example.com'; e.type_param = 'INTERNET'
t = a.add('tel'); t.value = '+1 555 0100'; t.type_param = 'CELL'
t = a.add('tel'); t.value = '+1 555 0101'; t.type_param = ['WORK', 'VOICE']
t = a.add('tel'); t.value = '+1 555 0102'; t.type_param = ['HOME', 'FAX']
ad = a.add('adr'); ad.value = vobject.vcard.Address(street='1 Long Road; Flat 2', city='Springfield, North',
                                                  region='IL', code='62701', country='USA'); ad.type_param = 'HOME'
a.add('bday').value = '1970-12-31'
a.add('note').value = 'A note long enough to be folded by the writer at seventy-five octets, with\nline breaks, commas; and semicolons.'
b = card('Ωμέγα Ελληνικά', 'Ελληνικά', 'Ωμέγα', '', '', '')
t = b.add('tel'); t.value = '+30 210 0000'; t.type_param = 'Κινητό'
ad = b.add('adr'); ad.value = vobject.vcard.Address(street='Οδός 1', city='Αθήνα', country='Ελλάδα'); ad.type_param = 'WORK'
open('vobject-cards.vcf', 'w', newline='').write(a.serialize() + b.serialize())
