// The browser demo's calendar and contacts store.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { ACCOUNTS } from "../../../src/demo/data";
import { fold, readIcs, readVcf, writeIcs, writeVcf } from "../../../src/demo/pim/formats";
import { generator } from "../../../src/demo/pim/rng";
import { createPimStore, newEvent } from "../../../src/demo/pim/store";
import { addDays, eventToCore, localDay, localMidnight, localToUtc, todayIn, utcMidnight } from "../../../src/pim/tz";
import type { EventInput } from "../../../src/pim/types";

// A Wednesday noon in New York: tomorrow and the day after are working days.
const NOW = Date.UTC(2026, 6, 15, 16);
const ZONE = "America/New_York";
const TODAY = todayIn(ZONE, NOW);

function store(empty = false) {
  const changes: string[] = [];
  const s = createPimStore({ accounts: ACCOUNTS, changed: (a, f) => changes.push(`${a}:${f}`), now: () => NOW, empty });
  return { ...s.ops, s, changes };
}

const dayRange = (day: string) => ({ account_id: null, folder_id: null, start: localMidnight(day, ZONE), end: localMidnight(addDays(day, 1), ZONE) });
const at = (day: string, h: number, m: number, zone = ZONE) => {
  const [y, mo, d] = day.split("-").map(Number);
  return localToUtc(y, mo, d, h, m, zone);
};

function input(fields: Partial<EventInput>): EventInput {
  return {
    account_id: 1,
    id: null,
    folder_id: 16,
    subject: "Test",
    location: null,
    start: Date.UTC(2026, 0, 1, 10),
    end: Date.UTC(2026, 0, 1, 11),
    all_day: false,
    timezone: "UTC",
    attendees: [],
    recurrence: null,
    reminder_minutes: null,
    busy_status: "busy",
    body_text: null,
    sensitivity: "normal",
    occurrence_start: null,
    scope: null,
    base_rev: null,
    body_html: null,
    confirm_orphans: false,
    ...fields,
  };
}

const ICS = (uids: string[]) =>
  [
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    ...uids.flatMap((uid, i) => [
      "BEGIN:VEVENT",
      `UID:${uid}`,
      `DTSTART;TZID=Europe/Berlin:2026080${i + 1}T090000`,
      `DTEND;TZID=Europe/Berlin:2026080${i + 1}T100000`,
      `SUMMARY:Team sync ${i + 1}`,
      "END:VEVENT",
    ]),
    "END:VCALENDAR",
    "",
  ].join("\r\n");

describe("the generated calendar", () => {
  const demo = store();

  it("moves tomorrow's stand-up and removes the one after", async () => {
    const tomorrow = (await demo.calendar_range(dayRange(addDays(TODAY, 1)))).filter((e) => e.subject.startsWith("Daily stand-up"));
    expect(tomorrow).toHaveLength(1);
    expect(tomorrow[0].subject).toBe("Daily stand-up (moved)");
    expect(tomorrow[0].start).toBe(at(addDays(TODAY, 1), 10, 0));
    expect(tomorrow[0].occurrence_start).toBe(at(addDays(TODAY, 1), 9, 30));
    const after = await demo.calendar_range(dayRange(addDays(TODAY, 2)));
    expect(after.filter((e) => e.subject.startsWith("Daily stand-up"))).toEqual([]);
    const today = await demo.calendar_range(dayRange(TODAY));
    const standup = today.filter((e) => e.subject === "Daily stand-up");
    expect(standup.map((e) => e.start)).toEqual([at(TODAY, 9, 30)]);
  });

  it("keeps a series in its own zone across the clock change", async () => {
    // London changes on 25 October, New York on 1 November: the handover stays at 15:00 London.
    const weeks = await demo.calendar_range({ account_id: 1, folder_id: 16, start: Date.UTC(2026, 9, 20), end: Date.UTC(2026, 10, 10) });
    const handovers = weeks.filter((e) => e.subject === "London NOC handover");
    expect(handovers.map((e) => localDay(e.start, "Europe/London"))).toEqual(["2026-10-22", "2026-10-29", "2026-11-05"]);
    for (const e of handovers) expect(e.start).toBe(at(localDay(e.start, "Europe/London"), 15, 0, "Europe/London"));
  });

  it("widens all-day events by 14 hours for the overlap", async () => {
    const start = utcMidnight(TODAY);
    const found = async (end: number) =>
      (await demo.calendar_range({ account_id: 2, folder_id: 29, start: end - 86_400_000, end })).some((e) => e.subject === "Ops maintenance window");
    expect(await found(start - 13 * 3_600_000)).toBe(true);
    expect(await found(start - 15 * 3_600_000)).toBe(false);
  });

  it("expands the second Tuesday and the birthdays", async () => {
    // Ends before 1 January 2027 widened by 14 hours, so that birthday is not counted twice.
    const year = await demo.calendar_range({ account_id: null, folder_id: null, start: Date.UTC(2026, 0, 1), end: Date.UTC(2026, 11, 31, 9) });
    const reviews = year.filter((e) => e.subject === "Monthly ops review").map((e) => localDay(e.start, ZONE));
    expect(reviews.slice(0, 3)).toEqual(["2026-01-13", "2026-02-10", "2026-03-10"]);
    expect(year.filter((e) => e.subject.endsWith("'s birthday"))).toHaveLength(24);
    for (let i = 1; i < year.length; i++) expect(year[i].start).toBeGreaterThanOrEqual(year[i - 1].start);
    await expect(demo.calendar_range({ account_id: null, folder_id: null, start: 5, end: 5 })).rejects.toEqual({
      kind: "invalid",
      message: "end must be after start",
    });
  });

  it("generates the same data from the same seeds", () => {
    const a = store().s;
    const b = store().s;
    expect(JSON.stringify([...a.series.values()].map((s) => s.ev))).toBe(JSON.stringify([...b.series.values()].map((s) => s.ev)));
    expect(JSON.stringify([...a.contacts.values()])).toBe(JSON.stringify([...b.contacts.values()]));
    expect(a.contacts.size).toBe(2400);
    // The generator in exact integer arithmetic.
    const M = 0xffffffffn;
    let x = 20261028n;
    const exact = () => {
      x = (x + 0x6d2b79f5n) & M;
      let t = x;
      t = ((t ^ (t >> 15n)) * (t | 1n)) & M;
      t = (t ^ ((t + (((t ^ (t >> 7n)) * (t | 61n)) & M)) & M)) & M;
      return Number(t ^ (t >> 14n)) / 2 ** 32;
    };
    const draw = generator(20261028);
    for (let i = 0; i < 1000; i++) expect(draw()).toBe(exact());
  });
});

describe("event changes", () => {
  it("checks the revision", async () => {
    const demo = store(true);
    const ev = await demo.event_create(input({}));
    const changed = await demo.event_update(input({ id: ev.id, subject: "Changed", base_rev: ev.rev }));
    expect(changed.rev).toBe(ev.rev + 1);
    await expect(demo.event_update(input({ id: ev.id, base_rev: changed.rev - 1 }))).rejects.toMatchObject({ kind: "conflict" });
    const forced = await demo.event_update(input({ id: ev.id, subject: "Mine" }));
    expect(forced.rev).toBe(changed.rev + 1);
    await expect(demo.event_update(input({}))).rejects.toEqual({ kind: "invalid", message: "id required" });
    await expect(demo.event_update(input({ id: 42 }))).rejects.toEqual({ kind: "notfound", message: "The event no longer exists" });
    await expect(demo.event_create(input({ folder_id: 17 }))).rejects.toEqual({ kind: "notfound", message: "Calendar not found" });
  });

  it("deletes and edits single occurrences only of series", async () => {
    const demo = store(true);
    const single = await demo.event_create(input({}));
    await expect(demo.occurrence_delete(1, single.id, single.start)).rejects.toEqual({ kind: "notfound", message: "recurring event" });
    await expect(demo.event_update(input({ id: single.id, scope: "occurrence", occurrence_start: single.start }))).rejects.toEqual({
      kind: "invalid",
      message: "not a recurring event",
    });
    const daily = await demo.event_create(input({ recurrence: { freq: "daily", interval: 1, count: 5, until: null, by_day: [], month_day: null, week_of_month: null, month: null } }));
    await expect(demo.event_update(input({ id: daily.id, scope: "occurrence" }))).rejects.toEqual({
      kind: "invalid",
      message: "occurrence_start is required to edit one occurrence",
    });
    const second = daily.start + 86_400_000;
    await demo.occurrence_delete(1, daily.id, second);
    const third = daily.start + 2 * 86_400_000;
    await demo.event_update(input({ id: daily.id, scope: "occurrence", occurrence_start: third, subject: "Moved", start: third + 3_600_000, end: third + 7_200_000 }));
    const list = await demo.calendar_range({ account_id: 1, folder_id: 16, start: daily.start - 1, end: daily.start + 30 * 86_400_000 });
    expect(list.filter((e) => e.id === daily.id).map((e) => [e.subject, e.occurrence_start])).toEqual([
      ["Test", daily.start],
      ["Moved", third],
      ["Test", daily.start + 3 * 86_400_000],
      ["Test", daily.start + 4 * 86_400_000],
    ]);
  });

  it("carries cancelled and changed occurrences through a move and asks before dropping them", async () => {
    const paris = (d: number, h: number) => localToUtc(2026, 3, d, h, 0, "Europe/Paris");
    const mondays = { freq: "weekly", interval: 1, count: null, until: null, by_day: ["mon"], month_day: null, week_of_month: null, month: null } as const;
    const edit = (id: number, day: number, hour: number, rule: Partial<EventInput["recurrence"] & object>, confirm = false) =>
      input({ id, timezone: "Europe/Paris", start: paris(day, hour), end: paris(day, hour + 1), recurrence: { ...mondays, by_day: [...mondays.by_day], ...rule }, confirm_orphans: confirm });
    const cases: { what: string; day: number; hour: number; rule: Partial<EventInput["recurrence"] & object>; orphans: number[] }[] = [
      { what: "an hour later", day: 2, hour: 11, rule: {}, orphans: [] },
      { what: "Tuesdays, the start moved along", day: 3, hour: 10, rule: { by_day: ["tue"] }, orphans: [] },
      { what: "Tuesdays, the start kept", day: 2, hour: 10, rule: { by_day: ["tue"] }, orphans: [paris(9, 10), paris(16, 10)] },
      { what: "twice", day: 2, hour: 10, rule: { count: 2 }, orphans: [paris(16, 10)] },
    ];
    for (const c of cases) {
      const demo = store(true);
      const ev = await demo.event_create(edit(0, 2, 10, {}));
      await demo.occurrence_delete(1, ev.id, paris(16, 10));
      await demo.event_update({ ...edit(ev.id, 9, 10, {}), scope: "occurrence", occurrence_start: paris(9, 10), subject: "Agenda" });
      const update = edit(ev.id, c.day, c.hour, c.rule);
      if (c.orphans.length) {
        await expect(demo.event_update(update), c.what).rejects.toEqual({ kind: "invalid", message: `occurrences off the new schedule: ${c.orphans.join(",")}` });
        await demo.event_update({ ...update, confirm_orphans: true });
      } else {
        await demo.event_update(update);
      }
      const list = await demo.calendar_range({ account_id: 1, folder_id: 16, start: paris(1, 0), end: paris(24, 0) });
      const shift = (c.day - 2) * 86_400_000 + (c.hour - 10) * 3_600_000;
      const kept = c.orphans.includes(paris(9, 10) + shift) ? [] : [[paris(9, 10) + shift, "Agenda"]];
      expect(
        list.filter((e) => e.occurrence_start !== null && e.subject === "Agenda").map((e) => [e.occurrence_start, e.subject]),
        c.what,
      ).toEqual(kept);
      expect(list.some((e) => e.occurrence_start === paris(16, 10) + shift), c.what).toBe(false);
    }
  });

  it("keeps the last occurrence of a series that ends on its own day but later in UTC", async () => {
    const demo = store(true);
    const first = at("2026-06-02", 20, 0);
    const ev = eventToCore(
      { account_id: 1, folder_id: 16 },
      {
        subject: "Evening check",
        location: "",
        start: new Date(first).toISOString(),
        end: new Date(first + 3_600_000).toISOString(),
        all_day: false,
        tz: ZONE,
        body_html: null,
        attendees: [],
        recurrence: { freq: "weekly", interval: 1, by_day: ["TU"], by_month_day: null, by_month: null, by_set_pos: null, until: "2026-06-30", count: null },
        reminder_minutes: null,
        show_as: "busy",
        private: false,
      },
    );
    await demo.event_create(ev);
    const june = await demo.calendar_range({ account_id: 1, folder_id: 16, start: Date.UTC(2026, 5, 1), end: Date.UTC(2026, 7, 1) });
    expect(june.map((e) => new Date(e.start).toISOString())).toEqual([
      "2026-06-03T00:00:00.000Z",
      "2026-06-10T00:00:00.000Z",
      "2026-06-17T00:00:00.000Z",
      "2026-06-24T00:00:00.000Z",
      "2026-07-01T00:00:00.000Z",
    ]);
  });

  it("answers invitations from the calendar", async () => {
    const demo = store();
    const today = await demo.calendar_range(dayRange(TODAY));
    const invitation = today.find((e) => e.subject === "Contract negotiation")!;
    await expect(
      demo.meeting_respond({ account_id: 1, id: invitation.id, response: "accept", from_message: true, occurrence_start: null, send: true, comment: null }),
    ).rejects.toMatchObject({ kind: "invalid" });
    await demo.meeting_respond({ account_id: 1, id: invitation.id, response: "tentative", from_message: false, occurrence_start: null, send: true, comment: null });
    const after = (await demo.calendar_range(dayRange(TODAY))).find((e) => e.id === invitation.id)!;
    expect(after.response).toBe("tentative");
    expect(after.busy_status).toBe("tentative");
    expect(after.attendees.find((a) => a.addr.email === ACCOUNTS[0].email)!.status).toBe("tentative");
  });
});

describe("contacts", () => {
  const demo = store();

  it.each([
    ["market", 0],
    ["555", 2400],
    ["  CONTOSO ", -1],
  ])("the query %j", async (query, total) => {
    const page = await demo.contacts_page({ account_id: null, folder_id: null, folder_ids: [], query, offset: 0, limit: 10 });
    if (total >= 0) expect(page.total).toBe(total);
    else {
      expect(page.total).toBeGreaterThan(0);
      for (const c of page.items) expect(`${c.company} ${c.emails.join(" ")}`.toLowerCase()).toContain("contoso");
    }
  });

  it("pages a sorted address book", async () => {
    const req = { account_id: null, folder_id: null, folder_ids: [{ account_id: 2, folder_id: 30 }], query: null, offset: 0, limit: 2000 };
    const page = await demo.contacts_page(req);
    expect(page.total).toBe(720);
    const names = page.items.map((c) => c.file_as!.toLowerCase());
    const sorted = [...names].sort(new Intl.Collator(undefined, { sensitivity: "base" }).compare);
    expect(names).toEqual(sorted);
    const beyond = await demo.contacts_page({ ...req, offset: 5000 });
    expect(beyond).toEqual({ total: 720, items: [] });
  });

  it("checks revisions and keeps the photo", async () => {
    const d = store(true);
    const c = await d.contact_create({ ...readVcf("BEGIN:VCARD\nFN:Ana Núñez\nN:Núñez;Ana;;;\nEMAIL:ana@x.example\nEND:VCARD").items[0], account_id: 1, folder_id: 17, photo_url: "data:image/png;base64,AAAA" });
    expect(c.file_as).toBe("Núñez, Ana");
    const u = await d.contact_update({ ...c, photo_url: null, company: "X", base_rev: c.rev });
    expect(u).toMatchObject({ rev: 2, photo_url: "data:image/png;base64,AAAA", company: "X" });
    await expect(d.contact_update({ ...c, base_rev: 1 })).rejects.toEqual({ kind: "conflict", message: "this contact was changed elsewhere since you opened it" });
    await expect(d.contact_update({ ...c, account_id: 2 })).rejects.toEqual({ kind: "notfound", message: "The contact no longer exists" });
    await expect(d.contact_create({ ...c, folder_id: 16 })).rejects.toEqual({ kind: "notfound", message: "Address book not found" });
  });
});

describe("imports", () => {
  it("marks a second import of the same file as duplicates", async () => {
    const demo = store(true);
    const path = await demo.pim_mock_register_file("team.ics", ICS(["a@x", "b@x", "c@x"]));
    expect(path).toMatch(/^mock:\/\/\d+\/team\.ics$/);
    const first = await demo.import_file(path);
    expect(first.event_duplicates).toEqual([false, false, false]);
    expect(await demo.import_commit(first)).toBe(3);
    await expect(demo.import_commit(first)).rejects.toEqual({ kind: "notfound", message: "Import preview expired" });

    const again = await demo.import_file(path);
    expect(again.event_duplicates).toEqual([true, true, true]);
    expect(await demo.import_commit({ ...again, duplicate_policy: "skip" })).toBe(0);
    const copies = await demo.import_file(path);
    expect(await demo.import_commit({ ...copies, duplicate_policy: "copy" })).toBe(3);
    const uids = [...demo.s.series.values()].map((s) => s.ev.uid);
    expect(uids).toHaveLength(6);
    expect(new Set(uids).size).toBe(6);
    const update = await demo.import_file(path);
    expect(await demo.import_commit({ ...update, duplicate_policy: "update" })).toBe(3);
    expect(demo.s.series.size).toBe(6);
    await expect(demo.import_file("mock://1/none.ics")).rejects.toEqual({ kind: "io", message: "Cannot read mock://1/none.ics" });
    const untargeted = await demo.import_file(path);
    await expect(demo.import_commit({ ...untargeted, target_account_id: null })).rejects.toEqual({ kind: "invalid", message: "choose where to import" });
  });

  it("reads iCalendar times, zones and broken events", () => {
    const read = readIcs(
      [
        "\uFEFFBEGIN:VCALENDAR",
        "BEGIN:VEVENT",
        "SUMMARY:All day",
        "DTSTART;VALUE=DATE:20261224",
        "END:VEVENT",
        "BEGIN:VEVENT",
        "SUMMARY:In Tokyo",
        "DTSTART;TZID=Asia/Tokyo:20260301T090000",
        "DESCRIPTION:line one\\nline <two>\\, done",
        "ORGANIZER;CN=\"Blake, Jordan\":mailto:jb@x.example",
        "ATTENDEE;ROLE=OPT-PARTICIPANT;CN=Mei:mailto:mei@x.example",
        "END:VEVENT",
        "BEGIN:VEVENT",
        "SUMMARY:Unknown zone, folded",
        "  here",
        "DTSTART;TZID=Mars/Base:20260301T090000",
        "DTEND:20260301T150000Z",
        "END:VEVENT",
        "BEGIN:VEVENT",
        "SUMMARY:Broken",
        "DTSTART:tomorrow",
        "END:VEVENT",
        "END:VCALENDAR",
      ].join("\r\n"),
      ZONE,
      () => "r",
    );
    expect(read.warnings).toEqual(["Broken: Missing or unreadable DTSTART"]);
    const [allDay, tokyo, mars] = read.items;
    expect(allDay).toMatchObject({ all_day: true, start: Date.UTC(2026, 11, 24), end: Date.UTC(2026, 11, 25), uid: "import-r", timezone: null });
    expect(tokyo).toMatchObject({ start: Date.UTC(2026, 3 - 1, 1, 0), end: Date.UTC(2026, 2, 1, 1), timezone: "Asia/Tokyo" });
    expect(tokyo.body_html).toBe("<p>line one<br>line &lt;two&gt;, done</p>");
    expect(tokyo.organizer).toEqual({ name: "Blake, Jordan", email: "jb@x.example" });
    expect(tokyo.attendees).toEqual([{ addr: { name: "Mei", email: "mei@x.example" }, status: "unknown", kind: "optional" }]);
    expect(mars).toMatchObject({ subject: "Unknown zone, folded here", start: at("2026-03-01", 9, 0), end: Date.UTC(2026, 2, 1, 15), timezone: ZONE });
  });

  it.each([
    ["TEL;TYPE=WORK,FAX:+1 555", "work_fax"],
    ["TEL;TYPE=VOICE:1", "mobile"],
    ["TEL;WORK;FAX:1", "work_fax"],
    ["TEL;TYPE=fax:1", "home_fax"],
    ["TEL;TYPE=CELL,WORK:1", "mobile"],
    ["item1.TEL;TYPE=HOME:tel:1", "home"],
    ["TEL;TYPE=PAGER:1", "pager"],
  ])("reads %s as %s", (line, kind) => {
    const c = readVcf(`BEGIN:VCARD\r\nFN:X\r\n${line}\r\nEND:VCARD\r\n`).items[0];
    expect(c.phones[0].kind).toBe(kind);
    expect(c.phones[0].number).not.toMatch(/^tel:/);
  });

  it("reads vCards and refuses nameless ones", () => {
    const read = readVcf(
      [
        "BEGIN:VCARD",
        "N:Ødegaard;Ørjan;K;Dr;Jr",
        "ORG:Fabrikam;Ops",
        "EMAIL:o@x.example",
        "ADR;TYPE=WORK:;Floor 3;1 Main St;Oslo;;0150;Norway",
        "BDAY:19840229",
        "PHOTO;ENCODING=b;TYPE=PNG:iVBO RW0=",
        "END:VCARD",
        "BEGIN:VCARD",
        "NOTE:nothing else",
        "END:VCARD",
      ].join("\n"),
    );
    expect(read.warnings).toEqual(["Contact: No name or email"]);
    expect(read.items[0]).toMatchObject({
      display_name: "Ørjan Ødegaard",
      name_prefix: "Dr",
      company: "Fabrikam",
      department: "Ops",
      birthday: "1984-02-29",
      photo_url: "data:image/png;base64,iVBORW0=",
      addresses: [{ kind: "work", street: "Floor 3\n1 Main St", city: "Oslo", region: null, postal_code: "0150", country: "Norway" }],
    });
  });
});

describe("exports", () => {
  const dir = mkdtempSync(join(tmpdir(), "morvane-pim-export-"));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it("folds at 75 octets without splitting a character", () => {
    const line = "SUMMARY:" + "ü€😀a".repeat(40);
    const folded = fold(line).split("\r\n");
    for (const piece of folded) expect(new TextEncoder().encode(piece).length).toBeLessThanOrEqual(75);
    expect(folded.map((p, i) => (i ? p.slice(1) : p)).join("")).toBe(line);
    expect(folded.every((p) => !p.includes("\uFFFD"))).toBe(true);
  });

  it("keeps a line break in a subject from adding properties", () => {
    const ev = newEvent(7, { account_id: 1, folder_id: 16, subject: "Hi\r\nATTENDEE:mailto:evil@x.example", start: 0, end: 3_600_000, timezone: "UTC" });
    const text = writeIcs([ev], 0);
    expect(text).not.toMatch(/^ATTENDEE/m);
    expect(readIcs(text, "UTC", () => "r").items[0].subject).toBe("Hi\nATTENDEE:mailto:evil@x.example");
  });

  it("writes a repeated local hour in UTC and leaves out an empty summary", () => {
    // 3 November 2024 in New York: 01:30 daylight time is 05:30 UTC, 01:30 standard time 06:30 UTC.
    const first = Date.UTC(2024, 10, 3, 5, 30);
    const cases = [
      { start: first, end: first + 3_600_000, dtstart: "DTSTART:20241103T053000Z", dtend: "DTEND:20241103T063000Z" },
      { start: first - 3_600_000, end: first, dtstart: "DTSTART;TZID=America/New_York:20241103T003000", dtend: "DTEND:20241103T053000Z" },
      { start: first + 3_600_000, end: first + 7_200_000, dtstart: "DTSTART:20241103T063000Z", dtend: "DTEND;TZID=America/New_York:20241103T023000" },
    ];
    for (const c of cases) {
      const ev = newEvent(8, { account_id: 1, folder_id: 16, subject: "", start: c.start, end: c.end, timezone: "America/New_York" });
      const text = writeIcs([ev], 0);
      const lines = text.split("\r\n");
      expect(lines).toContain(c.dtstart);
      expect(lines).toContain(c.dtend);
      expect(lines.filter((l) => l.startsWith("SUMMARY"))).toEqual([]);
      const back = readIcs(text, "UTC", () => "r").items[0];
      expect([back.start, back.end]).toEqual([c.start, c.end]);
    }
  });

  const python = ["/usr/bin/python3"].find((p) => existsSync(p));
  it.skipIf(!python)("writes files that python3-icalendar and python3-vobject read back", async () => {
    const demo = store();
    const year = await demo.calendar_range({ account_id: null, folder_id: null, start: NOW - 400 * 86_400_000, end: NOW + 30 * 86_400_000 });
    const ids = [...new Set(year.map((e) => e.id))];
    const ics = demo.s.files.get(await demo.export_events({ items: ids.map((id) => ({ account_id: year.find((e) => e.id === id)!.account_id, id })), dest_path: "/x/all.ics" }))!;
    const contacts = await demo.contacts_page({ account_id: null, folder_id: null, folder_ids: [], query: null, offset: 0, limit: 300 });
    const extra = { ...contacts.items[0], notes: "Line one\nLine two; with, marks \\ here", photo_url: "data:image/png;base64,iVBORw0KGgo=" };
    const vcf = writeVcf([extra, ...contacts.items.slice(1)]);
    writeFileSync(join(dir, "all.ics"), ics.text);
    writeFileSync(join(dir, "all.vcf"), vcf);
    const script = `
import sys, icalendar, vobject
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
events = [c for c in cal.walk('VEVENT')]
zones = [c for c in cal.walk('VTIMEZONE')]
rrules = sum(1 for e in events if e.get('RRULE'))
starts = [e.decoded('DTSTART') for e in events]
vcal = vobject.readOne(open(sys.argv[1]).read())
vevents = list(vcal.vevent_list)
cards = list(vobject.readComponents(open(sys.argv[2]).read()))
note = cards[0].note.value
print(len(events), len(zones), rrules, len(vevents), len(cards), repr(note))
`;
    const out = execFileSync(python!, ["-c", script, join(dir, "all.ics"), join(dir, "all.vcf")], { encoding: "utf8" }).trim();
    const [events, zones, rrules, vevents, cards, ...note] = out.split(" ");
    expect(Number(events)).toBe(ids.length);
    expect(Number(vevents)).toBe(ids.length);
    expect(Number(zones)).toBe(2); // New York and London
    expect(Number(rrules)).toBe(29);
    expect(Number(cards)).toBe(300);
    expect(note.join(" ")).toBe("'Line one\\nLine two; with, marks \\\\ here'");
  }, 60_000); // a year of events through two Python readers

  it("names exports by the item and reads them back", async () => {
    const demo = store(true);
    const ev = await demo.event_create(input({ subject: "Q3 plan: café/€ & more!" }));
    const path = await demo.export_event(1, ev.id);
    expect(path).toMatch(/\/Q3 plan_ café_ _ more_\.ics$/);
    const file = await demo.pim_mock_read_file(path);
    expect(file!.text.endsWith("END:VCALENDAR\r\n")).toBe(true);
    expect(readIcs(file!.text, "UTC", () => "r").items[0]).toMatchObject({ start: ev.start, end: ev.end, subject: ev.subject });
    expect(await demo.pim_mock_read_file("mock://0/none")).toBeNull();
  });
});

