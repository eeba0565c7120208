// The browser demo's calendar and contacts: an in-memory store generated from fixed seeds that
// answers the calendar, contact, import, export and PIM-draft operations as the core does.
import { appError, orphansError } from "../../backend/errors";
import type { Account, Addr, Page } from "../../backend/types";
import {
  addDays,
  itemKey,
  localDay,
  localToUtc,
  parseYmd,
  recurrenceFromCore,
  todayIn,
  utcDate,
  utcMidnight,
  wallClock,
  weekdayOf,
  firstOfMonth,
} from "../../pim/tz";
import type {
  Attendee,
  CalendarRangeReq,
  ContactsPageReq,
  CoreContact,
  CoreEvent,
  EventInput,
  ExportReq,
  FolderRef,
  ImportPreview,
  MeetingRespondReq,
  PimDraft,
  Recurrence,
} from "../../pim/types";
import { blankCoreContact, readIcs, readVcf, writeIcs, writeVcf } from "./formats";
import { expandDates } from "./expand";
import {
  BOOKS,
  CALENDARS,
  CITIES,
  COLLEAGUE,
  COMPANIES,
  CUSTOMER,
  CUSTOMER_COLLEAGUE,
  DEFAULT_ZONE,
  FIRST_BOOK,
  FIRST_NAMES,
  HOME_DOMAIN,
  JOB_TITLES,
  LAST_NAMES,
  LOCATIONS,
  SECOND_BOOK,
  SECOND_CALENDAR,
  SUBJECTS,
  TEAM_CALENDAR,
  UID_DOMAIN,
  WORK_CALENDAR,
} from "./names";
import { generator, pick, type Draw } from "./rng";

const ALL_DAY_SLACK = 14 * 3_600_000;
const KEEP_BEFORE_DAYS = 40;
const DAY = 86_400_000;

export interface Series {
  ev: CoreEvent;
  overrides: Map<number, CoreEvent>;
  exdates: Set<number>;
}

export interface PimStoreOptions {
  /** The accounts whose own addresses answer invitations. */
  accounts: readonly Account[];
  /** Reports a calendar or address book as changed. */
  changed: (accountId: number, folderId: number) => void;
  /** The instant "today" is taken from (tests); the current time when absent. */
  now?: () => number;
  /** Leave out the 2,400 generated contacts and the generated calendar (tests). */
  empty?: boolean;
}

const clone = <T>(v: T): T => structuredClone(v);

export function newEvent(id: number, fields: Partial<CoreEvent> = {}): CoreEvent {
  return {
    id,
    account_id: 0,
    folder_id: 0,
    uid: `${id}@${UID_DOMAIN}`,
    subject: "",
    location: null,
    start: 0,
    end: 0,
    all_day: false,
    timezone: DEFAULT_ZONE,
    organizer: null,
    attendees: [],
    recurrence: null,
    reminder_minutes: 15,
    busy_status: "busy",
    body_text: null,
    is_meeting: false,
    response: null,
    occurrence_start: null,
    sensitivity: "normal",
    status: "confirmed",
    rev: 1,
    body_html: null,
    ...fields,
    ...(fields.all_day ? { timezone: null } : {}),
  };
}

const rule = (fields: Partial<Recurrence> & Pick<Recurrence, "freq">): Recurrence => ({
  interval: 1,
  count: null,
  until: null,
  by_day: [],
  month_day: null,
  week_of_month: null,
  month: null,
  ...fields,
});

function asciiLetters(s: string): string {
  return s
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/ø/gi, "o")
    .replace(/ł/gi, "l")
    .toLowerCase();
}

export function fileAsOf(c: CoreContact): string {
  if (c.file_as) return c.file_as;
  if (c.last_name && c.first_name) return `${c.last_name}, ${c.first_name}`;
  return c.display_name || c.company || c.emails[0] || "";
}

export function photoOf(name: string, hue: number): string {
  const initials = name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => [...w][0])
    .join("");
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">` +
    `<rect width="96" height="96" fill="hsl(${hue}, 45%, 55%)"/>` +
    `<circle cx="48" cy="38" r="18" fill="hsl(${hue}, 45%, 80%)"/>` +
    `<rect x="18" y="62" width="60" height="40" rx="30" fill="hsl(${hue}, 45%, 80%)"/>` +
    `<text x="8" y="90" font-size="10" font-family="sans-serif" fill="#fff">${initials}</text></svg>`;
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

export function exportName(name: string): string {
  const cleaned = name.replace(/[^\p{L}\p{N}_ .-]+/gu, "_").slice(0, 60);
  return cleaned || "item";
}

export type PimStore = ReturnType<typeof createPimStore>;

export function createPimStore(options: PimStoreOptions) {
  const now = options.now ?? (() => Date.now());
  const series = new Map<number, Series>();
  const contacts = new Map<number, CoreContact>();
  const drafts = new Map<string, PimDraft>();
  const files = new Map<string, { name: string; text: string }>();
  const previews = new Map<string, ImportPreview>();
  let sequence = 1_000_000;
  const nextId = () => sequence++;
  let contactCache: { key: string; list: CoreContact[] } | null = null;

  const accountOf = (id: number) => options.accounts.find((a) => a.id === id);
  const isCalendar = (f: FolderRef) => CALENDARS.some((c) => c.account_id === f.account_id && c.folder_id === f.folder_id);
  const isBook = (f: FolderRef) => BOOKS.some((c) => c.account_id === f.account_id && c.folder_id === f.folder_id);
  const contactsChanged = () => {
    contactCache = null;
  };

  function add(ev: CoreEvent, overrides?: Map<number, CoreEvent>, exdates?: Set<number>): Series {
    const s = { ev, overrides: overrides ?? new Map(), exdates: exdates ?? new Set() };
    series.set(ev.id, s);
    return s;
  }

  // ---- generated calendar ----------------------------------------------------------------

  function generateCalendar(): void {
    const zone = DEFAULT_ZONE;
    const today = todayIn(zone, now());
    const tomorrow = addDays(today, 1);
    const afterTomorrow = addDays(today, 2);
    const d = addDays(today, -730);
    const m = addDays(d, (8 - weekdayOf(d)) % 7);
    const at = (day: string, h: number, min: number, z = zone) => {
      const p = parseYmd(day);
      return localToUtc(p.year, p.month, p.day, h, min, z);
    };
    const allDay = (day: string, days = 1) => ({ start: utcMidnight(day), end: utcMidnight(addDays(day, days)), all_day: true });
    const user = accountOf(1)!;
    const second = accountOf(2)!;
    const me: Addr = { name: user.display_name, email: user.email };
    const place = (f: FolderRef) => ({ account_id: f.account_id, folder_id: f.folder_id });

    // 1. The stand-up, moved tomorrow and cancelled the day after.
    const standup = add(
      newEvent(nextId(), {
        ...place(TEAM_CALENDAR),
        subject: "Daily stand-up",
        location: "Teams bridge",
        start: at(m, 9, 30),
        end: at(m, 9, 45),
        recurrence: rule({ freq: "weekly", by_day: ["mon", "tue", "wed", "thu", "fri"] }),
        is_meeting: true,
        organizer: { ...COLLEAGUE },
        attendees: [
          { addr: { ...me }, status: "accepted", kind: "required" },
          { addr: { ...COLLEAGUE }, status: "accepted", kind: "required" },
        ],
        response: "accept",
        reminder_minutes: 5,
      }),
    );
    const moved = at(tomorrow, 9, 30);
    standup.overrides.set(moved, {
      ...clone(standup.ev),
      subject: "Daily stand-up (moved)",
      start: at(tomorrow, 10, 0),
      end: at(tomorrow, 10, 30),
      occurrence_start: moved,
    });
    standup.exdates.add(at(afterTomorrow, 9, 30));

    // 2 to 6. Series of the work calendar and the second account.
    add(
      newEvent(nextId(), {
        ...place(WORK_CALENDAR),
        subject: "Monthly ops review",
        location: "Room 4A",
        start: at(d, 14, 0),
        end: at(d, 15, 30),
        recurrence: rule({ freq: "monthly_nth", by_day: ["tue"], week_of_month: 2 }),
        body_html: "<p>Agenda: <b>uptime</b>, tickets, capacity.</p>",
        body_text: "Agenda: uptime, tickets, capacity.",
      }),
    );
    add(
      newEvent(nextId(), {
        ...place(WORK_CALENDAR),
        subject: "London NOC handover",
        location: "Teams bridge",
        start: at(d, 15, 0, "Europe/London"),
        end: at(d, 15, 30, "Europe/London"),
        timezone: "Europe/London",
        recurrence: rule({ freq: "weekly", by_day: ["thu"] }),
      }),
    );
    add(
      newEvent(nextId(), {
        ...place(SECOND_CALENDAR),
        subject: "Gym",
        start: at(d, 7, 0),
        end: at(d, 8, 0),
        recurrence: rule({ freq: "weekly", by_day: ["mon", "wed", "fri"] }),
        busy_status: "tentative",
        reminder_minutes: null,
      }),
    );
    add(
      newEvent(nextId(), {
        ...place(SECOND_CALENDAR),
        subject: "Rent due",
        ...allDay(firstOfMonth(d)),
        recurrence: rule({ freq: "monthly", month_day: 1 }),
        busy_status: "free",
      }),
    );
    for (let u = 0; u < 24; u++) {
      const name = `${FIRST_NAMES[u % 30]} ${LAST_NAMES[(7 * u) % 28]}`;
      const month = (u % 12) + 1;
      const day = ((5 * u) % 27) + 1;
      const date = `${1996 - u}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
      add(
        newEvent(nextId(), {
          ...place(SECOND_CALENDAR),
          subject: `${name}'s birthday`,
          ...allDay(date),
          recurrence: rule({ freq: "yearly", month, month_day: day }),
          busy_status: "free",
          reminder_minutes: 1440,
        }),
      );
    }

    // 7. The working days' generated meetings.
    const draw: Draw = generator(20261028);
    const lengths = [30, 30, 60, 60, 90, 120];
    const invite = (fields: Partial<CoreEvent>): Partial<CoreEvent> => ({
      is_meeting: true,
      organizer: { ...CUSTOMER },
      attendees: [
        { addr: { ...me }, status: "not_responded", kind: "required" },
        { addr: { ...CUSTOMER }, status: "accepted", kind: "required" },
      ],
      busy_status: "tentative",
      ...fields,
    });
    const lastDay = addDays(today, 365);
    for (let day = d; day <= lastDay; day = addDays(day, 1)) {
      const wd = weekdayOf(day);
      if (wd === 0 || wd === 6) continue;
      const n = Math.floor(draw() * 4);
      for (let k = 0; k < n; k++) {
        const hour = 9 + Math.floor(draw() * 8);
        const minute = draw() < 0.5 ? 0 : 30;
        const length = pick(draw, lengths);
        const invitation = draw() < 0.15;
        const meeting = invitation || draw() < 0.3;
        const calendar = draw() < 0.75 ? WORK_CALENDAR : TEAM_CALENDAR;
        const subject = pick(draw, SUBJECTS);
        const location = pick(draw, LOCATIONS);
        const start = at(day, hour, minute);
        const base: Partial<CoreEvent> = { ...place(calendar), subject, location, start, end: start + length * 60_000 };
        if (invitation) Object.assign(base, invite({}));
        else if (meeting)
          Object.assign(base, {
            is_meeting: true,
            organizer: { ...me },
            attendees: [{ addr: { ...COLLEAGUE }, status: "accepted", kind: "required" } satisfies Attendee],
          });
        add(newEvent(nextId(), base));
      }
    }

    // 8. Today's and the next days' fixed events.
    add(
      newEvent(nextId(), {
        ...place(WORK_CALENDAR),
        subject: "Morvane UI review",
        location: "Room 2",
        start: at(today, 11, 0),
        end: at(today, 12, 30),
        body_html: "<p>Walk through <b>calendar</b> and <i>contacts</i>.</p>",
      }),
    );
    add(newEvent(nextId(), { ...place(TEAM_CALENDAR), subject: "Capacity planning", location: "Room 4A", start: at(today, 11, 30), end: at(today, 13, 0) }));
    const negotiation = invite({
      ...place(WORK_CALENDAR),
      subject: "Contract negotiation",
      location: "Contoso offices, 1 Harbour Way",
      start: at(today, 15, 0),
      end: at(today, 16, 0),
      body_html: "<p>Please review the redline before we meet.</p>",
    });
    negotiation.attendees!.push({ addr: { ...CUSTOMER_COLLEAGUE }, status: "accepted", kind: "optional" });
    add(newEvent(nextId(), negotiation));
    add(newEvent(nextId(), { ...place(SECOND_CALENDAR), subject: "School concert", start: at(tomorrow, 18, 0), end: at(tomorrow, 19, 30) }));
    add(
      newEvent(nextId(), {
        ...place(WORK_CALENDAR),
        subject: "Network operators conference",
        location: "Toronto",
        ...allDay(addDays(today, -1), 4),
        busy_status: "out_of_office",
      }),
    );
    add(newEvent(nextId(), { ...place(SECOND_CALENDAR), subject: "Ops: SOGo nightly upgrade", start: at(today, 8, 0), end: at(today, 9, 0) }));
    add(newEvent(nextId(), { ...place(SECOND_CALENDAR), subject: "Ops maintenance window", ...allDay(today), busy_status: "free" }));
    add(
      newEvent(nextId(), {
        ...place(SECOND_CALENDAR),
        subject: "Vendor walkthrough",
        location: "Room 2",
        start: at(afterTomorrow, 13, 0),
        end: at(afterTomorrow, 14, 0),
        is_meeting: true,
        organizer: { ...COLLEAGUE },
        attendees: [
          { addr: { name: second.display_name, email: second.email }, status: "not_responded", kind: "required" },
          { addr: { ...COLLEAGUE }, status: "accepted", kind: "required" },
        ],
        status: "cancelled",
      }),
    );
  }

  // ---- generated contacts ----------------------------------------------------------------

  function generateContacts(): void {
    const draw = generator(42);
    for (let u = 0; u < 2400; u++) {
      const first = FIRST_NAMES[u % 30];
      const last = LAST_NAMES[(Math.floor(u / 30) + u) % 28];
      const book = u % 10 < 7 ? FIRST_BOOK : SECOND_BOOK;
      const company = pick(draw, COMPANIES);
      const domain = `${company.toLowerCase().replace(/[^a-z]/g, "") || "mail"}.example`;
      const c = blankCoreContact();
      c.id = nextId();
      c.account_id = book.account_id;
      c.folder_id = book.folder_id;
      c.first_name = first;
      c.last_name = last;
      c.company = company || null;
      c.job_title = company ? pick(draw, JOB_TITLES) || null : null;
      const local = `${asciiLetters(first)}.${asciiLetters(last)}`.replace(/[^a-z.]/g, "");
      c.emails = [`${local}@${domain}`];
      if (draw() < 0.3) c.emails.push(`${asciiLetters(first)[0]}${asciiLetters(last).replace(/[^a-z]/g, "")}@${HOME_DOMAIN}`);
      const phones = 1 + Math.floor(draw() * 3);
      for (const kind of ["mobile", "work", "home"].slice(0, phones)) {
        const area = 200 + Math.floor(draw() * 700);
        const line = String(Math.floor(draw() * 10000)).padStart(4, "0");
        c.phones.push({ kind, number: `+1 ${area}-555-${line}` });
      }
      if (draw() < 0.5) {
        const street = `${Math.floor(draw() * 900) + 100} Market St`;
        const city = pick(draw, CITIES);
        const postal = String(10000 + Math.floor(draw() * 89999));
        c.addresses.push({ kind: "work", street, city, region: null, postal_code: postal, country: null });
      }
      c.display_name = `${first} ${last}`;
      if (draw() < 0.25) c.photo_url = photoOf(c.display_name, Math.floor(draw() * 360));
      if (draw() < 0.3) c.birthday = `19${70 + Math.floor(draw() * 30)}-0${1 + Math.floor(draw() * 9)}-1${Math.floor(draw() * 9)}`;
      c.notes = draw() < 0.1 ? "Met at NANOG." : null;
      c.file_as = `${last}, ${first}`;
      c.rev = 1;
      contacts.set(c.id, c);
    }
  }

  if (!options.empty) {
    generateCalendar();
    generateContacts();
  }

  // ---- expansion -------------------------------------------------------------------------

  /** The occurrences of a series overlapping [start, end), removed ones left out. */
  function occurrences(s: Series, start: number, end: number): CoreEvent[] {
    const ev = s.ev;
    const zone = ev.all_day ? "UTC" : ev.timezone || "UTC";
    const r = recurrenceFromCore(ev.recurrence, ev.all_day ? null : zone, ev.all_day);
    if (!r) return [];
    const first = ev.all_day ? utcDate(ev.start) : localDay(ev.start, zone);
    const clock = wallClock(ev.start, zone);
    const last = addDays(localDay(end, zone), 1);
    const keepFrom = addDays(localDay(start, zone), -KEEP_BEFORE_DAYS);
    const length = ev.end - ev.start;
    const out: CoreEvent[] = [];
    for (const date of expandDates(r, first, last, keepFrom)) {
      const p = parseYmd(date);
      const at = ev.all_day ? utcMidnight(date) : localToUtc(p.year, p.month, p.day, clock.hour, clock.minute, zone);
      if (s.exdates.has(at)) continue;
      const o = s.overrides.get(at);
      const item = o ? { ...clone(o), rev: ev.rev } : { ...clone(ev), start: at, end: at + length, occurrence_start: at };
      if (overlaps(item, start, end)) out.push(item);
    }
    return out;
  }

  const zoneOf = (ev: CoreEvent) => (ev.all_day ? "UTC" : ev.timezone || "UTC");
  const localOf = (t: number, zone: string) => {
    const w = wallClock(t, zone);
    return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second);
  };
  const fromLocal = (local: number, zone: string) => {
    const d = new Date(local);
    return localToUtc(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), zone) + (local % 60_000);
  };

  // A moved series takes its cancelled and changed occurrences along by the local shift of its
  // start; an override that kept its original time moves with them.
  function carryExceptions(s: Series, next: CoreEvent): Pick<Series, "overrides" | "exdates"> {
    const from = zoneOf(s.ev), to = zoneOf(next);
    const shift = localOf(next.start, to) - localOf(s.ev.start, from);
    const move = (t: number, by: number) => fromLocal(localOf(t, from) + by, to);
    const exdates = new Set([...s.exdates].map((t) => move(t, shift)));
    const overrides = new Map<number, CoreEvent>();
    for (const [at, o] of s.overrides) {
      const by = o.start === at ? shift : 0;
      const key = move(at, shift);
      overrides.set(key, { ...o, start: move(o.start, by), end: move(o.end, by), occurrence_start: key });
    }
    return { overrides, exdates };
  }

  /** Original starts of cancelled and changed occurrences the series' own rule no longer has. */
  function orphansOf(s: Series): number[] {
    const bare: Series = { ev: s.ev, overrides: new Map(), exdates: new Set() };
    const length = Math.max(0, s.ev.end - s.ev.start);
    const keys = [...new Set([...s.exdates, ...s.overrides.keys()])].sort((a, b) => a - b);
    return keys.filter((t) => !occurrences(bare, t - 2 * DAY, t + length + 2 * DAY).some((o) => o.occurrence_start === t));
  }

  function overlaps(ev: CoreEvent, start: number, end: number): boolean {
    const slack = ev.all_day ? ALL_DAY_SLACK : 0;
    return ev.start - slack < end && ev.end + slack > start;
  }

  function seriesOf(accountId: number, id: number): Series {
    const s = series.get(id);
    if (!s || s.ev.account_id !== accountId) throw appError("notfound", "The event no longer exists");
    return s;
  }

  function fromInput(input: EventInput, base: CoreEvent): CoreEvent {
    return {
      ...base,
      account_id: input.account_id,
      folder_id: input.folder_id,
      subject: input.subject,
      location: input.location,
      start: input.start,
      end: input.end,
      all_day: input.all_day,
      timezone: input.all_day ? null : input.timezone,
      attendees: clone(input.attendees),
      recurrence: clone(input.recurrence),
      reminder_minutes: input.reminder_minutes,
      busy_status: input.busy_status,
      body_text: input.body_text,
      sensitivity: input.sensitivity ?? "normal",
      body_html: input.body_html,
    };
  }

  function ownAddress(accountId: number): string | undefined {
    return accountOf(accountId)?.email.toLowerCase();
  }

  // ---- contacts --------------------------------------------------------------------------

  const collator = new Intl.Collator(undefined, { sensitivity: "base" });
  const sortKey = (c: CoreContact) => (fileAsOf(c) || c.display_name || c.emails[0] || "").toLowerCase();

  function contactMatches(c: CoreContact, q: string): boolean {
    if (!q) return true;
    if (c.display_name.toLowerCase().includes(q)) return true;
    if (c.company && c.company.toLowerCase().includes(q)) return true;
    if (c.emails.some((e) => e.toLowerCase().includes(q))) return true;
    return c.phones.some((p) => p.number.toLowerCase().includes(q));
  }

  function emailOwner(emails: string[]): CoreContact | undefined {
    const wanted = new Set(emails.map((e) => e.toLowerCase()));
    if (wanted.size === 0) return undefined;
    for (const c of contacts.values()) if (c.emails.some((e) => wanted.has(e.toLowerCase()))) return c;
    return undefined;
  }

  function uidUsed(uid: string): Series | undefined {
    for (const s of series.values()) if (s.ev.uid === uid) return s;
    return undefined;
  }

  // ---- files -----------------------------------------------------------------------------

  function registerFile(name: string, text: string): string {
    const clean = name.replace(/[/\\]/g, "_") || "file";
    const path = `mock://${nextId()}/${clean}`;
    files.set(path, { name: clean, text });
    return path;
  }

  const lastSegment = (path: string) => path.split(/[\\/]/).pop() || "export";

  // ---- operations ------------------------------------------------------------------------

  const ops = {
    async calendar_range(req: CalendarRangeReq): Promise<CoreEvent[]> {
      if (!(req.end > req.start)) throw appError("invalid", "end must be after start");
      const out: CoreEvent[] = [];
      for (const s of series.values()) {
        const ev = s.ev;
        if (req.account_id != null && ev.account_id !== req.account_id) continue;
        if (req.folder_id != null && ev.folder_id !== req.folder_id) continue;
        if (ev.recurrence) out.push(...occurrences(s, req.start, req.end));
        else if (overlaps(ev, req.start, req.end)) out.push(clone(ev));
      }
      out.sort((a, b) => a.start - b.start || a.id - b.id);
      return out;
    },

    async event_create(input: EventInput): Promise<CoreEvent> {
      if (!isCalendar(input)) throw appError("notfound", "Calendar not found");
      const account = accountOf(input.account_id);
      const ev = fromInput(input, newEvent(nextId()));
      if (ev.attendees.length && account) {
        ev.organizer = { name: account.display_name, email: account.email };
        ev.is_meeting = true;
      }
      ev.response = null;
      add(ev);
      options.changed(ev.account_id, ev.folder_id);
      return clone(ev);
    },

    async event_update(input: EventInput): Promise<CoreEvent> {
      if (input.id == null) throw appError("invalid", "id required");
      const s = seriesOf(input.account_id, input.id);
      const master = s.ev;
      if (input.base_rev != null && input.base_rev !== master.rev)
        throw appError("conflict", "this event was changed elsewhere since you opened it");
      const one = input.scope === "occurrence" || (input.scope == null && input.occurrence_start != null);
      if (one) {
        if (input.occurrence_start == null) throw appError("invalid", "occurrence_start is required to edit one occurrence");
        if (!master.recurrence) throw appError("invalid", "not a recurring event");
        master.rev++;
        const o: CoreEvent = {
          ...fromInput(input, clone(master)),
          account_id: master.account_id,
          folder_id: master.folder_id,
          organizer: clone(master.organizer),
          response: master.response,
          recurrence: clone(master.recurrence),
          occurrence_start: input.occurrence_start,
          rev: master.rev,
        };
        s.overrides.set(input.occurrence_start, o);
        options.changed(master.account_id, master.folder_id);
        return clone(o);
      }
      if (!isCalendar(input)) throw appError("notfound", "Calendar not found");
      const before = { account_id: master.account_id, folder_id: master.folder_id };
      const next = fromInput(input, clone(master));
      next.organizer = master.organizer;
      next.response = master.response;
      next.rev = master.rev + 1;
      next.occurrence_start = null;
      let carried = { overrides: s.overrides, exdates: s.exdates };
      if (!next.recurrence) carried = { overrides: new Map(), exdates: new Set() };
      else if (master.recurrence) {
        carried = carryExceptions(s, next);
        const changed = JSON.stringify(master.recurrence) !== JSON.stringify(next.recurrence) || zoneOf(master) !== zoneOf(next) || master.start !== next.start;
        const orphans = changed ? orphansOf({ ev: next, ...carried }) : [];
        if (orphans.length && !input.confirm_orphans) throw orphansError(orphans);
        for (const t of orphans) {
          carried.exdates.delete(t);
          carried.overrides.delete(t);
        }
      }
      s.ev = next;
      s.overrides = carried.overrides;
      s.exdates = carried.exdates;
      options.changed(before.account_id, before.folder_id);
      if (before.folder_id !== next.folder_id) options.changed(next.account_id, next.folder_id);
      return clone(next);
    },

    async event_delete(accountId: number, id: number): Promise<null> {
      const s = seriesOf(accountId, id);
      series.delete(id);
      options.changed(s.ev.account_id, s.ev.folder_id);
      return null;
    },

    async occurrence_delete(accountId: number, id: number, occurrenceStart: number): Promise<null> {
      const s = seriesOf(accountId, id);
      if (!s.ev.recurrence) throw appError("notfound", "recurring event");
      s.exdates.add(occurrenceStart);
      s.overrides.delete(occurrenceStart);
      s.ev.rev++;
      options.changed(s.ev.account_id, s.ev.folder_id);
      return null;
    },

    async meeting_respond(req: MeetingRespondReq): Promise<null> {
      if (req.from_message) throw appError("invalid", "the browser preview answers invitations from the calendar");
      const s = seriesOf(req.account_id, req.id);
      const me = ownAddress(req.account_id);
      const busy = req.response === "accept" ? "busy" : req.response === "tentative" ? "tentative" : "free";
      const status = req.response === "accept" ? "accepted" : req.response === "tentative" ? "tentative" : "declined";
      const apply = (ev: CoreEvent) => {
        ev.busy_status = busy;
        ev.response = req.response;
        for (const a of ev.attendees) if (me && a.addr.email.toLowerCase() === me) a.status = status;
      };
      if (req.occurrence_start != null && s.ev.recurrence) {
        let o = s.overrides.get(req.occurrence_start);
        if (!o) {
          const length = s.ev.end - s.ev.start;
          o = { ...clone(s.ev), start: req.occurrence_start, end: req.occurrence_start + length, occurrence_start: req.occurrence_start };
          s.overrides.set(req.occurrence_start, o);
        }
        apply(o);
      } else {
        apply(s.ev);
        s.ev.rev++;
        for (const o of s.overrides.values()) apply(o);
      }
      options.changed(s.ev.account_id, s.ev.folder_id);
      return null;
    },

    async contacts_page(req: ContactsPageReq): Promise<Page<CoreContact>> {
      const books: { account_id: number | null; folder_id: number | null }[] = req.folder_ids?.length
        ? req.folder_ids
        : [{ account_id: req.account_id ?? null, folder_id: req.folder_id ?? null }];
      const q = (req.query ?? "").trim().toLowerCase();
      const key = JSON.stringify([books, q]);
      if (!contactCache || contactCache.key !== key) {
        const inBooks = (c: CoreContact) =>
          books.some((b) => (b.account_id == null || b.account_id === c.account_id) && (b.folder_id == null || b.folder_id === c.folder_id));
        const list = [...contacts.values()].filter((c) => inBooks(c) && contactMatches(c, q));
        const keys = new Map(list.map((c) => [c, sortKey(c)]));
        list.sort((a, b) => collator.compare(keys.get(a)!, keys.get(b)!) || a.id - b.id);
        contactCache = { key, list };
      }
      const offset = Math.max(0, req.offset);
      return { total: contactCache.list.length, items: contactCache.list.slice(offset, offset + Math.max(0, req.limit)).map(clone) };
    },

    async contact_create(c: CoreContact): Promise<CoreContact> {
      if (!isBook(c)) throw appError("notfound", "Address book not found");
      const stored: CoreContact = { ...clone(c), id: nextId(), rev: 1, base_rev: null };
      stored.file_as = fileAsOf(stored);
      contacts.set(stored.id, stored);
      contactsChanged();
      options.changed(stored.account_id, stored.folder_id);
      return clone(stored);
    },

    async contact_update(c: CoreContact): Promise<CoreContact> {
      const old = contacts.get(c.id);
      if (!old || old.account_id !== c.account_id) throw appError("notfound", "The contact no longer exists");
      if (c.base_rev != null && c.base_rev !== old.rev) throw appError("conflict", "this contact was changed elsewhere since you opened it");
      if (!isBook(c)) throw appError("notfound", "Address book not found");
      const stored: CoreContact = { ...clone(c), rev: old.rev + 1, base_rev: null, photo_url: c.photo_url ?? old.photo_url };
      stored.file_as = fileAsOf({ ...stored, file_as: c.file_as });
      contacts.set(stored.id, stored);
      contactsChanged();
      options.changed(old.account_id, old.folder_id);
      if (old.folder_id !== stored.folder_id) options.changed(stored.account_id, stored.folder_id);
      return clone(stored);
    },

    async contact_delete(accountId: number, id: number): Promise<null> {
      const c = contacts.get(id);
      if (c && c.account_id === accountId) {
        contacts.delete(id);
        contactsChanged();
        options.changed(c.account_id, c.folder_id);
      }
      return null;
    },

    async import_file(path: string): Promise<ImportPreview> {
      const file = files.get(path);
      if (!file) throw appError("io", `Cannot read ${path}`);
      const ics = /BEGIN:VCALENDAR/i.test(file.text) || /\.ics$/i.test(file.name);
      const preview: ImportPreview = {
        preview_id: `pv${nextId()}`,
        kind: ics ? "ics" : "vcf",
        events: [],
        contacts: [],
        warnings: [],
        event_duplicates: [],
        contact_duplicates: [],
        duplicate_policy: "skip",
        target_account_id: null,
        target_folder_id: null,
      };
      if (ics) {
        const read = readIcs(file.text, DEFAULT_ZONE, () => Math.random().toString(36).slice(2, 12));
        preview.warnings = read.warnings;
        for (const ev of read.items) {
          preview.events.push({ ...ev, ...WORK_CALENDAR, id: 0, rev: 0 });
          preview.event_duplicates.push(!!uidUsed(ev.uid));
        }
        preview.target_account_id = WORK_CALENDAR.account_id;
        preview.target_folder_id = WORK_CALENDAR.folder_id;
      } else {
        const read = readVcf(file.text);
        preview.warnings = read.warnings;
        for (const c of read.items) {
          preview.contacts.push({ ...c, ...FIRST_BOOK, id: 0, rev: 0 });
          preview.contact_duplicates.push(!!emailOwner(c.emails));
        }
        preview.target_account_id = FIRST_BOOK.account_id;
        preview.target_folder_id = FIRST_BOOK.folder_id;
      }
      previews.set(preview.preview_id, clone(preview));
      return preview;
    },

    async import_commit(preview: ImportPreview): Promise<number> {
      if (!previews.has(preview.preview_id)) throw appError("notfound", "Import preview expired");
      if (preview.target_account_id == null || preview.target_folder_id == null) throw appError("invalid", "choose where to import");
      const target = { account_id: preview.target_account_id, folder_id: preview.target_folder_id };
      if (preview.kind === "ics" ? !isCalendar(target) : !isBook(target))
        throw appError("notfound", preview.kind === "ics" ? "Calendar not found" : "Address book not found");
      previews.delete(preview.preview_id);
      const policy = preview.duplicate_policy;
      let written = 0;
      const touched = new Set<string>();
      const touch = (f: FolderRef) => touched.add(itemKey(f.account_id, f.folder_id));
      if (preview.kind === "ics") {
        preview.events.forEach((ev, i) => {
          const duplicate = !!preview.event_duplicates[i];
          if (duplicate && policy === "skip") return;
          const existing = ev.uid ? uidUsed(ev.uid) : undefined;
          if (duplicate && policy === "update" && existing) {
            const old = existing.ev;
            existing.ev = { ...clone(ev), id: old.id, account_id: old.account_id, folder_id: old.folder_id, rev: old.rev + 1 };
            if (!existing.ev.recurrence) {
              existing.overrides.clear();
              existing.exdates.clear();
            }
            touch(old);
          } else {
            const id = nextId();
            const uid = duplicate || !ev.uid || existing ? `${id}@${UID_DOMAIN}` : ev.uid;
            add({ ...clone(ev), ...target, id, uid, rev: 1, occurrence_start: null });
            touch(target);
          }
          written++;
        });
      } else {
        preview.contacts.forEach((c, i) => {
          const duplicate = !!preview.contact_duplicates[i];
          if (duplicate && policy === "skip") return;
          const existing = emailOwner(c.emails);
          if (duplicate && policy === "update" && existing) {
            const merged = { ...existing };
            for (const [k, v] of Object.entries(c) as [keyof CoreContact, unknown][]) {
              if (v === null || v === "" || (Array.isArray(v) && v.length === 0)) continue;
              (merged as Record<string, unknown>)[k] = clone(v);
            }
            merged.emails = [...new Set([...existing.emails, ...c.emails])];
            Object.assign(merged, { id: existing.id, account_id: existing.account_id, folder_id: existing.folder_id, rev: existing.rev + 1 });
            merged.file_as = fileAsOf({ ...merged, file_as: c.file_as ?? existing.file_as });
            contacts.set(existing.id, merged);
            touch(existing);
          } else {
            const stored = { ...clone(c), ...target, id: nextId(), rev: 1, base_rev: null };
            stored.file_as = fileAsOf(stored);
            contacts.set(stored.id, stored);
            touch(target);
          }
          written++;
        });
        contactsChanged();
      }
      for (const key of touched) {
        const [a, f] = key.split(":").map(Number);
        options.changed(a, f);
      }
      return written;
    },

    async export_event(accountId: number, id: number): Promise<string> {
      const s = seriesOf(accountId, id);
      return registerFile(`${exportName(s.ev.subject)}.ics`, writeIcs([s.ev], now()));
    },
    async export_contact(accountId: number, id: number): Promise<string> {
      const c = contacts.get(id);
      if (!c || c.account_id !== accountId) throw appError("notfound", "The contact no longer exists");
      return registerFile(`${exportName(c.display_name)}.vcf`, writeVcf([c]));
    },
    async export_events(req: ExportReq): Promise<string> {
      const list = req.items.map((it) => seriesOf(it.account_id, it.id).ev);
      return registerFile(lastSegment(req.dest_path), writeIcs(list, now()));
    },
    async export_contacts(req: ExportReq): Promise<string> {
      const list = req.items.map((it) => {
        const c = contacts.get(it.id);
        if (!c || c.account_id !== it.account_id) throw appError("notfound", "The contact no longer exists");
        return c;
      });
      return registerFile(lastSegment(req.dest_path), writeVcf(list));
    },

    async pim_draft_save(d: PimDraft): Promise<PimDraft> {
      const stored = { ...clone(d), saved_at: now() };
      drafts.set(d.key, stored);
      return clone(stored);
    },
    async pim_draft_list(): Promise<PimDraft[]> {
      return [...drafts.values()].map(clone);
    },
    async pim_draft_delete(key: string): Promise<null> {
      drafts.delete(key);
      return null;
    },
    async pim_mock_register_file(name: string, text: string): Promise<string> {
      return registerFile(String(name), String(text));
    },
    async pim_mock_read_file(path: string): Promise<{ name: string; text: string } | null> {
      const f = files.get(path);
      return f ? { ...f } : null;
    },
  };

  return { ops, series, contacts, files };
}
