// iCalendar and vCard text for the demo store: readers for imports and writers for exports.
import type { Addr } from "../../backend/types";
import { htmlToText, isValidZone, localToUtc, recurrenceFromCore, textToHtml, utcMs, wallClock, zoneOffset } from "../../pim/tz";
import type { Attendee, CoreContact, CoreEvent, Phone, PostalAddress } from "../../pim/types";

// ---- content lines -------------------------------------------------------------------------

export interface Prop {
  name: string;
  params: Map<string, string>;
  value: string;
}

export interface Component {
  name: string;
  props: Prop[];
  children: Component[];
}

/** Unfolded, LF-ended, non-empty lines of a text. */
export function unfold(text: string): string[] {
  return text
    .replace(/^\uFEFF/, "")
    .replace(/\r\n?/g, "\n")
    .replace(/\n[ \t]/g, "")
    .split("\n")
    .filter((l) => l.trim() !== "");
}

export function parseLine(line: string): Prop | null {
  let i = 0;
  while (i < line.length && line[i] !== ":" && line[i] !== ";") i++;
  if (i >= line.length) return null;
  const name = line.slice(0, i).toUpperCase().replace(/^ITEM\d+\./, "");
  const params = new Map<string, string>();
  while (line[i] === ";") {
    i++;
    let k = i;
    while (k < line.length && line[k] !== "=" && line[k] !== ";" && line[k] !== ":") k++;
    const key = line.slice(i, k).toUpperCase();
    let value = "";
    i = k;
    if (line[i] === "=") {
      i++;
      let quoted = false;
      let start = i;
      while (i < line.length && (quoted || (line[i] !== ";" && line[i] !== ":"))) {
        if (line[i] === '"') quoted = !quoted;
        i++;
      }
      value = line.slice(start, i).replace(/"/g, "");
      start = i;
    }
    params.set(key, params.has(key) ? `${params.get(key)},${value}` : value);
  }
  if (line[i] !== ":") return null;
  return { name, params, value: line.slice(i + 1) };
}

export function parseTree(text: string): Component {
  const root: Component = { name: "", props: [], children: [] };
  const stack = [root];
  for (const line of unfold(text)) {
    const p = parseLine(line);
    if (!p) continue;
    const top = stack[stack.length - 1];
    if (p.name === "BEGIN") {
      const c: Component = { name: p.value.trim().toUpperCase(), props: [], children: [] };
      top.children.push(c);
      stack.push(c);
    } else if (p.name === "END") {
      if (stack.length > 1) stack.pop();
    } else {
      top.props.push(p);
    }
  }
  return root;
}

export function unescapeText(v: string): string {
  return v.replace(/\\([nN,;\\])/g, (_m, c: string) => (c === "n" || c === "N" ? "\n" : c));
}

/** Splits at unescaped separators, then unescapes each part. */
function splitValue(v: string, sep: string): string[] {
  const parts: string[] = [];
  let cur = "";
  for (let i = 0; i < v.length; i++) {
    if (v[i] === "\\" && i + 1 < v.length) {
      cur += v[i] + v[i + 1];
      i++;
    } else if (v[i] === sep) {
      parts.push(cur);
      cur = "";
    } else cur += v[i];
  }
  parts.push(cur);
  return parts.map(unescapeText);
}

function findAll(c: Component, name: string, out: Component[] = []): Component[] {
  for (const child of c.children) {
    if (child.name === name) out.push(child);
    findAll(child, name, out);
  }
  return out;
}

const prop = (c: Component, name: string) => c.props.find((p) => p.name === name);
const textOf = (c: Component, name: string) => {
  const p = prop(c, name);
  return p ? unescapeText(p.value) : null;
};

// ---- iCalendar reader ----------------------------------------------------------------------

function readTime(p: Prop | undefined, defaultZone: string): { ms: number; allDay: boolean } | null {
  if (!p) return null;
  const v = p.value.trim();
  let m = /^(\d{4})(\d{2})(\d{2})$/.exec(v);
  if (m) return { ms: utcMs(+m[1], +m[2], +m[3]), allDay: true };
  m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})(Z?)$/i.exec(v);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return null;
  if (m[7]) return { ms: utcMs(y, mo, d, h, mi, s), allDay: false };
  const tzid = p.params.get("TZID");
  const zone = tzid && isValidZone(tzid) ? tzid : defaultZone;
  return { ms: localToUtc(y, mo, d, h, mi, zone) + s * 1000, allDay: false };
}

function readAddr(p: Prop): Addr {
  const email = p.value.replace(/^mailto:/i, "").trim();
  const cn = p.params.get("CN");
  return { name: cn ? cn : null, email };
}

export interface ReadResult<T> {
  items: T[];
  warnings: string[];
}

function blankEvent(): CoreEvent {
  return {
    id: 0,
    account_id: 0,
    folder_id: 0,
    uid: "",
    subject: "",
    location: null,
    start: 0,
    end: 0,
    all_day: false,
    timezone: null,
    organizer: null,
    attendees: [],
    recurrence: null,
    reminder_minutes: null,
    busy_status: "busy",
    body_text: null,
    is_meeting: false,
    response: null,
    occurrence_start: null,
    sensitivity: "normal",
    status: "confirmed",
    rev: 0,
    body_html: null,
  };
}

export function readIcs(text: string, defaultZone: string, randomUid: () => string): ReadResult<CoreEvent> {
  const out: ReadResult<CoreEvent> = { items: [], warnings: [] };
  for (const c of findAll(parseTree(text), "VEVENT")) {
    const subject = textOf(c, "SUMMARY");
    const startProp = prop(c, "DTSTART");
    const start = readTime(startProp, defaultZone);
    if (!start) {
      out.warnings.push(`${subject || "Event"}: Missing or unreadable DTSTART`);
      continue;
    }
    const end = readTime(prop(c, "DTEND"), defaultZone);
    const ev = blankEvent();
    ev.uid = textOf(c, "UID") || `import-${randomUid()}`;
    ev.subject = subject || "(No title)";
    ev.location = textOf(c, "LOCATION") || null;
    ev.all_day = start.allDay;
    ev.start = start.ms;
    ev.end = end && end.ms > start.ms ? end.ms : start.allDay ? start.ms + 86_400_000 : start.ms + 3_600_000;
    const tzid = startProp?.params.get("TZID");
    ev.timezone = start.allDay ? null : tzid && isValidZone(tzid) ? tzid : defaultZone;
    const description = textOf(c, "DESCRIPTION");
    if (description) {
      ev.body_text = description;
      ev.body_html = textToHtml(description);
    }
    const organizer = prop(c, "ORGANIZER");
    if (organizer) ev.organizer = readAddr(organizer);
    ev.attendees = c.props
      .filter((p) => p.name === "ATTENDEE")
      .map(
        (p): Attendee => ({
          addr: readAddr(p),
          status: "unknown",
          kind: (p.params.get("ROLE") ?? "").toUpperCase() === "OPT-PARTICIPANT" ? "optional" : "required",
        }),
      );
    ev.is_meeting = ev.attendees.length > 0;
    out.items.push(ev);
  }
  return out;
}

// ---- vCard reader --------------------------------------------------------------------------

export function blankCoreContact(): CoreContact {
  return {
    id: 0,
    account_id: 0,
    folder_id: 0,
    display_name: "",
    first_name: null,
    last_name: null,
    company: null,
    job_title: null,
    emails: [],
    phones: [],
    addresses: [],
    birthday: null,
    notes: null,
    photo_url: null,
    middle_name: null,
    name_prefix: null,
    name_suffix: null,
    nickname: null,
    department: null,
    office: null,
    website: null,
    im: [],
    anniversary: null,
    categories: [],
    file_as: null,
    rev: 0,
    base_rev: null,
  };
}

const orNull = (s: string | undefined | null) => (s && s.trim() ? s.trim() : null);

/** TYPE values and bare parameter names (TEL;WORK;FAX) of a property, upper-cased. */
function typesOf(p: Prop): Set<string> {
  const types = new Set<string>();
  for (const [k, v] of p.params) {
    if (k === "TYPE") for (const t of v.split(",")) types.add(t.trim().toUpperCase());
    else if (v === "") types.add(k);
  }
  return types;
}

export function telKind(p: Prop): string {
  const t = typesOf(p);
  if (t.has("CELL")) return "mobile";
  if (t.has("FAX") && t.has("WORK")) return "work_fax";
  if (t.has("FAX")) return "home_fax";
  if (t.has("PAGER")) return "pager";
  if (t.has("CAR")) return "car";
  if (t.has("WORK")) return "work";
  if (t.has("HOME")) return "home";
  return "mobile";
}

export function readVcf(text: string): ReadResult<CoreContact> {
  const out: ReadResult<CoreContact> = { items: [], warnings: [] };
  for (const card of findAll(parseTree(text), "VCARD")) {
    const c = blankCoreContact();
    const n = prop(card, "N");
    if (n) {
      const [last, first, middle, prefix, suffix] = splitValue(n.value, ";");
      c.last_name = orNull(last);
      c.first_name = orNull(first);
      c.middle_name = orNull(middle);
      c.name_prefix = orNull(prefix);
      c.name_suffix = orNull(suffix);
    }
    c.display_name = (textOf(card, "FN") ?? "").trim() || [c.first_name, c.last_name].filter(Boolean).join(" ");
    const org = prop(card, "ORG");
    if (org) {
      const [company, department] = splitValue(org.value, ";");
      c.company = orNull(company);
      c.department = orNull(department);
    }
    c.job_title = orNull(textOf(card, "TITLE"));
    c.website = orNull(textOf(card, "URL"));
    c.notes = orNull(textOf(card, "NOTE"));
    c.nickname = orNull(textOf(card, "NICKNAME"));
    c.emails = card.props
      .filter((p) => p.name === "EMAIL")
      .map((p) => unescapeText(p.value).trim())
      .filter(Boolean)
      .slice(0, 3);
    c.phones = card.props
      .filter((p) => p.name === "TEL")
      .map((p): Phone => ({ kind: telKind(p), number: unescapeText(p.value).replace(/^tel:/i, "").trim() }))
      .filter((p) => p.number !== "");
    c.addresses = card.props
      .filter((p) => p.name === "ADR")
      .map((p): PostalAddress => {
        const [, ext, street, city, region, postal, country] = splitValue(p.value, ";");
        const t = typesOf(p);
        return {
          kind: t.has("WORK") ? "work" : t.has("HOME") ? "home" : "other",
          street: orNull([ext, street].filter((s) => s && s.trim()).join("\n")),
          city: orNull(city),
          region: orNull(region),
          postal_code: orNull(postal),
          country: orNull(country),
        };
      });
    const bday = /(\d{4})-?(\d{2})-?(\d{2})/.exec(prop(card, "BDAY")?.value ?? "");
    if (bday) c.birthday = `${bday[1]}-${bday[2]}-${bday[3]}`;
    const photo = prop(card, "PHOTO");
    if (photo) {
      const v = photo.value.trim();
      const encoding = (photo.params.get("ENCODING") ?? "").toLowerCase();
      if (/^data:image\/[a-z0-9.+-]+[;,]/i.test(v)) c.photo_url = v;
      else if (encoding.includes("b")) {
        const type = (photo.params.get("TYPE") ?? "").toLowerCase().replace(/[^a-z0-9.+-]/g, "") || "jpeg";
        const data = v.replace(/[^A-Za-z0-9+/=]/g, "");
        if (data) c.photo_url = `data:image/${type};base64,${data}`;
      }
    }
    if (!c.display_name && c.emails.length === 0) {
      out.warnings.push(`${c.display_name || "Contact"}: No name or email`);
      continue;
    }
    out.items.push(c);
  }
  return out;
}

// ---- writers -------------------------------------------------------------------------------

const encoder = new TextEncoder();

/** Folds a content line at 75 octets, never inside a UTF-8 sequence or a surrogate pair. */
export function fold(line: string): string {
  if (encoder.encode(line).length <= 75) return line;
  const pieces: string[] = [];
  let cur = "";
  let size = 0;
  let limit = 75;
  for (const ch of line) {
    const n = encoder.encode(ch).length;
    if (size + n > limit) {
      pieces.push(cur);
      cur = "";
      size = 0;
      limit = 74; // the continuation's leading space is one of its 75 octets
    }
    cur += ch;
    size += n;
  }
  pieces.push(cur);
  return pieces.join("\r\n ");
}

/** A text value: backslash, line breaks, comma and semicolon escaped; other controls dropped. */
export function escapeText(v: string): string {
  return v
    .replace(/\\/g, "\\\\")
    .replace(/\r\n?|\n/g, "\\n")
    .replace(/,/g, "\\,")
    .replace(/;/g, "\\;")
    .replace(/[\u0000-\u001f\u007f]/g, "");
}

/** A parameter value: quoted, without quotes or controls of its own. */
function paramValue(v: string): string {
  return `"${v.replace(/["\u0000-\u001f\u007f]/g, "")}"`;
}

/** A value that is not text (an address, a number): controls dropped. */
const plain = (v: string) => v.replace(/[\u0000-\u001f\u007f]/g, "");

const two = (n: number) => String(n).padStart(2, "0");
const four = (n: number) => String(n).padStart(4, "0");

function utcStamp(ms: number): string {
  const d = new Date(ms);
  return `${four(d.getUTCFullYear())}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}T${two(d.getUTCHours())}${two(d.getUTCMinutes())}${two(d.getUTCSeconds())}Z`;
}

function dateStamp(ms: number): string {
  const d = new Date(ms);
  return `${four(d.getUTCFullYear())}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}`;
}

function localStamp(ms: number, zone: string): string {
  const w = wallClock(ms, zone);
  return `${four(w.year)}${two(w.month)}${two(w.day)}T${two(w.hour)}${two(w.minute)}${two(w.second)}`;
}

/**
 * The zone's local time of `ms` names another instant too (the repeated hour of a fall-back
 * day); readers differ on which of the two they take.
 */
function localTimeRepeats(ms: number, zone: string): boolean {
  const w = wallClock(ms, zone);
  const asUtc = utcMs(w.year, w.month, w.day, w.hour, w.minute, w.second);
  for (const probe of [ms - 86_400_000, ms + 86_400_000]) {
    const other = asUtc - zoneOffset(probe, zone) * 60_000 + (ms % 1000);
    if (other === ms) continue;
    const o = wallClock(other, zone);
    if (o.year === w.year && o.month === w.month && o.day === w.day && o.hour === w.hour && o.minute === w.minute) return true;
  }
  return false;
}

function offsetText(minutes: number): string {
  const a = Math.abs(minutes);
  return `${minutes < 0 ? "-" : "+"}${two(Math.floor(a / 60))}${two(a % 60)}`;
}

/**
 * A VTIMEZONE of a zone's offsets from the platform's rules: one observance per change found
 * between the first and last year given, each with its onset in the offset before it.
 */
export function vtimezone(zone: string, fromYear: number, toYear: number): string[] {
  const DAY = 86_400_000;
  const start = utcMs(fromYear, 1, 1);
  const end = utcMs(toYear + 1, 1, 1);
  const initial = zoneOffset(start, zone);
  const lines = ["BEGIN:VTIMEZONE", `TZID:${plain(zone)}`];
  const observance = (kind: string, onset: string, from: number, to: number) =>
    lines.push(`BEGIN:${kind}`, `DTSTART:${onset}`, `TZOFFSETFROM:${offsetText(from)}`, `TZOFFSETTO:${offsetText(to)}`, `END:${kind}`);
  observance("STANDARD", "19700101T000000", initial, initial);
  let prev = initial;
  for (let t = start; t < end; t += DAY) {
    const next = zoneOffset(t + DAY, zone);
    if (next === prev) continue;
    let lo = t;
    let hi = t + DAY;
    while (hi - lo > 60_000) {
      const mid = lo + Math.floor((hi - lo) / 120_000) * 60_000;
      if (zoneOffset(mid, zone) === prev) lo = mid;
      else hi = mid;
    }
    observance(next > prev ? "DAYLIGHT" : "STANDARD", localStamp(hi + prev * 60_000, "UTC"), prev, next);
    prev = next;
  }
  lines.push("END:VTIMEZONE");
  return lines;
}

function rruleOf(ev: CoreEvent): string | null {
  const zone = ev.all_day ? null : ev.timezone || "UTC";
  const r = recurrenceFromCore(ev.recurrence, zone, ev.all_day);
  if (!r || !ev.recurrence) return null;
  const parts = [`FREQ=${r.freq.toUpperCase()}`];
  if (r.interval > 1) parts.push(`INTERVAL=${r.interval}`);
  if (r.by_day.length) parts.push(`BYDAY=${r.by_day.join(",")}`);
  if (r.by_month_day != null) parts.push(`BYMONTHDAY=${r.by_month_day}`);
  if (r.by_month != null) parts.push(`BYMONTH=${r.by_month}`);
  if (r.by_set_pos != null) parts.push(`BYSETPOS=${r.by_set_pos}`);
  // UNTIL takes the value type of DTSTART: a date for all-day series, else a UTC time.
  if (ev.recurrence.until != null) parts.push(`UNTIL=${ev.all_day ? dateStamp(ev.recurrence.until) : utcStamp(ev.recurrence.until)}`);
  if (r.count != null) parts.push(`COUNT=${r.count}`);
  return `RRULE:${parts.join(";")}`;
}

function person(prefix: string, a: Addr, extra = ""): string {
  const cn = a.name ? `;CN=${paramValue(a.name)}` : "";
  return `${prefix}${cn}${extra}:mailto:${plain(a.email)}`;
}

/** The events as one iCalendar text; timed events in their own zone with its VTIMEZONE. */
export function writeIcs(events: CoreEvent[], stampNow: number): string {
  const zones = new Map<string, { from: number; to: number }>();
  for (const ev of events) {
    if (ev.all_day || !ev.timezone || ev.timezone === "UTC" || !isValidZone(ev.timezone)) continue;
    const from = new Date(ev.start).getUTCFullYear() - 1;
    const last = ev.recurrence ? (ev.recurrence.until ?? utcMs(new Date(stampNow).getUTCFullYear() + 5, 1, 1)) : ev.end;
    const to = new Date(Math.max(last, ev.end)).getUTCFullYear() + 1;
    const z = zones.get(ev.timezone);
    zones.set(ev.timezone, { from: Math.min(from, z?.from ?? from), to: Math.max(to, z?.to ?? to) });
  }
  const lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Orvix//Morvane//EN", "CALSCALE:GREGORIAN"];
  for (const [zone, span] of zones) lines.push(...vtimezone(zone, span.from, span.to));
  for (const ev of events) {
    const zone = ev.timezone && zones.has(ev.timezone) ? ev.timezone : null;
    const rrule = ev.occurrence_start == null ? rruleOf(ev) : null;
    // A local time that names two instants is written in UTC; a series' start stays local for
    // its rule.
    const time = (name: string, ms: number, keepLocal = false) =>
      ev.all_day
        ? `${name};VALUE=DATE:${dateStamp(ms)}`
        : zone && (keepLocal || !localTimeRepeats(ms, zone))
          ? `${name};TZID=${zone}:${localStamp(ms, zone)}`
          : `${name}:${utcStamp(ms)}`;
    lines.push("BEGIN:VEVENT", `UID:${escapeText(ev.uid)}`, `DTSTAMP:${utcStamp(stampNow)}`, time("DTSTART", ev.start, rrule != null), time("DTEND", ev.end));
    // SUMMARY has no empty form readers keep: an untitled event is written without one.
    if (ev.subject) lines.push(`SUMMARY:${escapeText(ev.subject)}`);
    if (ev.location) lines.push(`LOCATION:${escapeText(ev.location)}`);
    const description = htmlToText(ev.body_html) ?? ev.body_text;
    if (description) lines.push(`DESCRIPTION:${escapeText(description)}`);
    if (ev.organizer) lines.push(person("ORGANIZER", ev.organizer));
    for (const a of ev.attendees) lines.push(person("ATTENDEE", a.addr, `;ROLE=${a.kind === "optional" ? "OPT" : "REQ"}-PARTICIPANT`));
    if (rrule) lines.push(rrule);
    if (ev.reminder_minutes != null)
      lines.push("BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder", `TRIGGER:-PT${ev.reminder_minutes}M`, "END:VALARM");
    lines.push("END:VEVENT");
  }
  lines.push("END:VCALENDAR");
  return lines.map(fold).join("\r\n") + "\r\n";
}

const TEL_TYPES: Record<string, string> = {
  other: "VOICE",
  mobile: "CELL",
  work: "WORK",
  work2: "WORK",
  home: "HOME",
  home2: "HOME",
  work_fax: "WORK,FAX",
  home_fax: "HOME,FAX",
  car: "CAR",
  pager: "PAGER",
  assistant: "X-ASSISTANT",
  company: "WORK",
  radio: "X-RADIO",
};

export function writeVcf(contacts: CoreContact[]): string {
  const lines: string[] = [];
  const e = (v: string | null | undefined) => escapeText(v ?? "");
  for (const c of contacts) {
    lines.push("BEGIN:VCARD", "VERSION:3.0", `FN:${e(c.display_name)}`);
    lines.push(`N:${[c.last_name, c.first_name, c.middle_name, c.name_prefix, c.name_suffix].map(e).join(";")}`);
    if (c.company || c.department) lines.push(`ORG:${e(c.company)};${e(c.department)}`);
    if (c.job_title) lines.push(`TITLE:${e(c.job_title)}`);
    c.emails.forEach((m, i) => lines.push(`EMAIL;TYPE=INTERNET${i === 0 ? ",PREF" : ""}:${e(m)}`));
    for (const p of c.phones) lines.push(`TEL;TYPE=${TEL_TYPES[p.kind] ?? "VOICE"}:${e(p.number)}`);
    for (const a of c.addresses) {
      const kind = a.kind === "work" || a.kind === "home" ? a.kind.toUpperCase() : "OTHER";
      lines.push(`ADR;TYPE=${kind}:;;${[a.street, a.city, a.region, a.postal_code, a.country].map(e).join(";")}`);
    }
    if (c.website) lines.push(`URL:${e(c.website)}`);
    if (c.birthday) lines.push(`BDAY:${e(c.birthday)}`);
    if (c.notes) lines.push(`NOTE:${e(c.notes)}`);
    const photo = /^data:image\/([a-z0-9.+-]+);base64,([A-Za-z0-9+/=]+)$/i.exec(c.photo_url ?? "");
    if (photo) lines.push(`PHOTO;ENCODING=b;TYPE=${photo[1].toUpperCase()}:${photo[2]}`);
    lines.push("END:VCARD");
  }
  return lines.map(fold).join("\r\n") + (lines.length ? "\r\n" : "");
}
