// The PIM records' conversions and the service calls of api/pim.
import { afterEach, describe, expect, it } from "vitest";
import type { Backend } from "../../../src/backend/backend";
import { resetBackend, setBackend } from "../../../src/backend/holder";
import { createMockBackend, type MockBackend } from "../../../src/demo/mockBackend";
import * as pim from "../../../src/pim/api/pim";
import {
  blankContact,
  contactFromCore,
  contactToCore,
  eventFromCore,
  eventToCore,
  htmlToText,
  localToUtc,
  parseItemKey,
  recurrenceFromCore,
  recurrenceToCore,
  textToHtml,
} from "../../../src/pim/tz";
import { PHONE_KINDS, type CoreEvent, type ImportPreview, type PimEventInput, type PimRecurrence, type Recurrence } from "../../../src/pim/types";

const made: MockBackend[] = [];
afterEach(() => {
  for (const b of made.splice(0)) b.dispose();
  resetBackend();
  pim.resetPimState();
});

function demo(): MockBackend {
  const b = createMockBackend({ latency: 0 });
  made.push(b);
  setBackend(b);
  return b;
}

/** A backend that records every call and answers from a table. */
function recorder(answers: Record<string, (...args: any[]) => unknown> = {}) {
  const calls: [string, unknown[]][] = [];
  const b = new Proxy({ kind: "desktop", listen: () => () => undefined } as Record<string, unknown>, {
    get(target, prop) {
      if (typeof prop !== "string" || prop === "then") return undefined;
      if (prop in target) return target[prop];
      return async (...args: unknown[]) => {
        calls.push([prop, args]);
        const answer = answers[prop];
        return answer ? answer(...args) : null;
      };
    },
  });
  setBackend(b as unknown as Backend);
  return calls;
}

function core(fields: Partial<CoreEvent>): CoreEvent {
  return {
    id: 5,
    account_id: 1,
    folder_id: 16,
    uid: "u",
    subject: "S",
    location: null,
    start: Date.UTC(2026, 4, 1, 8),
    end: Date.UTC(2026, 4, 1, 9),
    all_day: false,
    timezone: "Europe/Berlin",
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
    rev: 3,
    body_html: null,
    ...fields,
  };
}

const weekly: Recurrence = { freq: "weekly", interval: 1, count: null, until: null, by_day: ["wed"], month_day: null, week_of_month: null, month: null };

function pimInput(fields: Partial<PimEventInput>): PimEventInput {
  return {
    subject: "S",
    location: "",
    start: "2026-05-01T08:00:00.000Z",
    end: "2026-05-01T09:00:00.000Z",
    all_day: false,
    tz: "Europe/Berlin",
    body_html: null,
    attendees: [],
    recurrence: null,
    reminder_minutes: null,
    show_as: "busy",
    private: false,
    ...fields,
  };
}

describe("keys", () => {
  it.each([
    ["1:22", { account_id: 1, id: 22, occurrence_start: null }],
    ["0:7@-86400000", { account_id: 0, id: 7, occurrence_start: -86_400_000 }],
    ["3:4@1793188800000", { account_id: 3, id: 4, occurrence_start: 1_793_188_800_000 }],
  ])("parses %s", (key, want) => {
    expect(parseItemKey(key)).toEqual(want);
  });

  it.each(["", "1", "1:", ":2", "1:2@", "1:2@x", "-1:2", "1:2@--3", " 1:2", "1:2:3"])("refuses %j", (key) => {
    expect(() => parseItemKey(key)).toThrow();
    try {
      parseItemKey(key);
    } catch (e) {
      expect(e).toEqual({ kind: "invalid", message: `bad id ${key}` });
    }
  });

  it("gives an occurrence of a series that began in 1969 a key that parses back", () => {
    const start = Date.UTC(1969, 11, 31, 9);
    const ev = eventFromCore(core({ recurrence: { ...weekly }, occurrence_start: start }), null);
    expect(ev.id).toBe(`1:5@${start}`);
    expect(ev.series_id).toBe("1:5");
    expect(parseItemKey(ev.id)).toEqual({ account_id: 1, id: 5, occurrence_start: start });
  });
});

describe("events", () => {
  it("takes an occurrence without a rule for a changed occurrence", () => {
    const ev = eventFromCore(core({ occurrence_start: Date.UTC(2026, 4, 1, 8) }), null);
    expect(ev).toMatchObject({ id: "1:5", series_id: null, is_exception: true, instance_start: "2026-05-01T08:00:00.000Z" });
  });

  it("maps meetings, attendees and the own answer", () => {
    const me = "Demo.User@northwind.example";
    const invited = eventFromCore(
      core({
        is_meeting: true,
        organizer: { name: null, email: "boss@x.example" },
        attendees: [
          { addr: { name: "Boss", email: "BOSS@x.example" }, status: "accepted", kind: "required" },
          { addr: { name: null, email: "demo.user@northwind.example" }, status: "not_responded", kind: "required" },
          { addr: { name: "Room", email: "room@x.example" }, status: "unknown", kind: "resource" },
        ],
        response: "decline",
        busy_status: "working_elsewhere",
        sensitivity: "confidential",
        status: "cancelled",
        body_text: "a < b",
      }),
      me,
    );
    expect(invited.organizer).toEqual({ name: "", email: "boss@x.example" });
    expect(invited.my_response).toBe("declined");
    expect(invited.attendees.map((a) => a.status)).toEqual(["organizer", "declined", "none"]);
    expect(invited).toMatchObject({ show_as: "elsewhere", private: true, cancelled: true, body_html: "<p>a &lt; b</p>", location: "" });
    const mine = eventFromCore(core({ is_meeting: true, organizer: { name: "Me", email: me.toLowerCase() } }), me);
    expect(mine.my_response).toBe("organizer");
    expect(eventFromCore(core({ is_meeting: true, organizer: { name: null, email: "x@y" } }), me).my_response).toBe("not_responded");
    expect(eventFromCore(core({ busy_status: "bogus" as never }), me).show_as).toBe("busy");
  });

  it("sends an event whose only attendee is the organizer with no attendees", () => {
    const ev = eventFromCore(
      core({ is_meeting: true, organizer: { name: "O", email: "o@x" }, attendees: [{ addr: { name: "O", email: "o@x" }, status: "accepted", kind: "required" }] }),
      "me@x",
    );
    const input = eventToCore({ account_id: 1, folder_id: 16 }, { ...ev, organizer: null });
    expect(input.attendees).toEqual([]);
  });

  it("writes all-day days at 00:00 UTC and without a zone", () => {
    const input = eventToCore({ account_id: 2, folder_id: 29 }, pimInput({ all_day: true, start: "2026-12-24", end: "2026-12-26", body_html: "<p>x &amp; y</p>", location: "" }), {
      id: 9,
      base_rev: 4,
    });
    expect(input).toMatchObject({
      account_id: 2,
      folder_id: 29,
      id: 9,
      start: Date.UTC(2026, 11, 24),
      end: Date.UTC(2026, 11, 26),
      timezone: null,
      location: null,
      body_text: "x & y",
      base_rev: 4,
      scope: null,
      sensitivity: "normal",
      confirm_orphans: false,
    });
    expect(Object.keys(input)).toHaveLength(20);
  });
});

describe("repeat rules", () => {
  it("turns the last Friday into set position -1 and back", () => {
    const r = recurrenceFromCore({ freq: "monthly_nth", interval: 0, count: null, until: null, by_day: ["fri"], month_day: null, week_of_month: 5, month: null });
    expect(r).toEqual({ freq: "monthly", interval: 1, by_day: ["FR"], by_month_day: null, by_month: null, by_set_pos: -1, until: null, count: null });
    expect(recurrenceToCore(r)).toMatchObject({ freq: "monthly_nth", week_of_month: 5, month_day: null, by_day: ["fri"] });
    const yearly = recurrenceToCore({ ...r!, freq: "yearly", by_month: 3, by_set_pos: 2 });
    expect(yearly).toMatchObject({ freq: "yearly_nth", week_of_month: 2, month: 3 });
    expect(recurrenceToCore({ ...r!, by_set_pos: null, by_month_day: -1, by_day: [] })).toMatchObject({ freq: "monthly", month_day: -1, week_of_month: null });
  });

  it.each([
    // zone, all-day, until day, the last instant sent
    ["America/New_York", false, "2026-06-30", "2026-07-01T03:59:59.999Z"],
    ["Europe/Berlin", false, "2026-03-31", "2026-03-31T21:59:59.999Z"],
    ["Pacific/Kiritimati", false, "2026-01-01", "2026-01-01T09:59:59.999Z"],
    ["UTC", false, "2026-03-31", "2026-03-31T23:59:59.999Z"],
    [null, true, "2026-03-31", "2026-03-31T23:59:59.999Z"],
  ])("sends until in the event's zone (%s, all-day %s)", (zone, allDay, until, want) => {
    const rule: PimRecurrence = { freq: "daily", interval: 1, by_day: [], by_month_day: null, by_month: null, by_set_pos: null, until, count: null };
    const sent = recurrenceToCore(rule, zone, allDay)!;
    expect(new Date(sent.until!).toISOString()).toBe(want);
    expect(recurrenceFromCore(sent, zone, allDay)!.until).toBe(until);
  });

  it("keeps the 30 June occurrence of a weekly 20:00 New York series ending that day", async () => {
    demo();
    const first = localToUtc(2026, 6, 2, 20, 0, "America/New_York");
    const created = await pim.eventCreate(
      "1:16",
      pimInput({
        tz: "America/New_York",
        start: new Date(first).toISOString(),
        end: new Date(first + 1_800_000).toISOString(),
        recurrence: { freq: "weekly", interval: 1, by_day: ["TU"], by_month_day: null, by_month: null, by_set_pos: null, until: "2026-06-30", count: null },
      }),
    );
    expect(created.recurrence!.until).toBe("2026-06-30");
    const list = (await pim.calendarRange("1:16", "2026-06-29T00:00:00Z", "2026-07-03T00:00:00Z")).filter((e) => e.event_id === created.event_id);
    expect(list.map((e) => e.start)).toEqual(["2026-07-01T00:00:00.000Z"]);
  });
});

describe("contacts", () => {
  it("round-trips every phone kind and drops unknown ones to other", () => {
    const form = blankContact({ display_name: "P", phones: [...PHONE_KINDS.map((kind, i) => ({ kind, number: String(i) })), { kind: "fax", number: "x" }] });
    const sent = contactToCore({ account_id: 1, folder_id: 17 }, form, 0, null);
    expect(sent.phones.map((p) => p.kind)).toEqual([...PHONE_KINDS, "other"]);
    const back = contactFromCore({ ...sent, id: 3, rev: 1 });
    expect(back.phones.map((p) => p.kind)).toEqual([...PHONE_KINDS, "other"]);
  });

  it("trims optional texts to null and fills file-as", () => {
    const sent = contactToCore(
      { account_id: 1, folder_id: 17 },
      blankContact({ display_name: "Ana Núñez", first_name: " Ana ", last_name: "Núñez", company: "  ", im: ["", " ", "x@im"], addresses: [{ kind: "home", street: " ", city: "Oslo", region: "", postal_code: "", country: "" }] }),
      0,
      7,
    );
    expect(sent).toMatchObject({ first_name: "Ana", company: null, im: ["x@im"], base_rev: 7, rev: 0, file_as: null });
    expect(sent.addresses[0]).toEqual({ kind: "home", street: null, city: "Oslo", region: null, postal_code: null, country: null });
    expect(contactFromCore({ ...sent, id: 1, rev: 1 }).file_as).toBe("Núñez, Ana");
    expect(contactFromCore({ ...sent, id: 1, rev: 1, first_name: null }).file_as).toBe("Ana Núñez");
  });

  it("moves a contact to another account: copy first, original deleted, new key", async () => {
    const b = demo();
    const page = await pim.contactsPage({ folder_keys: ["1:17"], query: null, offset: 0, limit: 1 });
    const c = page.items[0];
    const moved = await pim.contactUpdate({ id: c.id, contact: { ...c, company: "Moved Ltd" }, base_rev: c.rev, folder_key: "2:30", original: c });
    expect(moved.id).toBe(`2:${moved.contact_id}`);
    expect(moved.company).toBe("Moved Ltd");
    const left = await b.contacts_page({ account_id: 1, folder_id: 17, folder_ids: [], query: c.display_name, offset: 0, limit: 100 });
    expect((left.items as { id: number }[]).some((x) => x.id === c.contact_id)).toBe(false);
  });

  it("refuses a move of a contact changed meanwhile, and leaves no copy", async () => {
    demo();
    const c = (await pim.contactsPage({ folder_keys: ["1:17"], query: null, offset: 0, limit: 1 })).items[0];
    await pim.contactUpdate({ id: c.id, contact: { ...c, notes: "elsewhere" }, base_rev: c.rev, folder_key: "1:17" });
    const before = await pim.contactsPage({ folder_keys: ["2:30"], query: null, offset: 0, limit: 1 });
    await expect(pim.contactUpdate({ id: c.id, contact: c, base_rev: c.rev, folder_key: "2:30", original: c })).rejects.toMatchObject({ kind: "conflict" });
    expect((await pim.contactsPage({ folder_keys: ["2:30"], query: null, offset: 0, limit: 1 })).total).toBe(before.total);
    expect((await pim.contactsPage({ folder_keys: ["1:17"], query: c.display_name, offset: 0, limit: 50 })).items.some((x) => x.id === c.id)).toBe(true);
  });

  it("answers an empty list of address books without asking", async () => {
    const calls = recorder();
    expect(await pim.contactsPage({ folder_keys: [], offset: 0, limit: 5 })).toEqual({ total: 0, items: [] });
    expect(calls).toEqual([]);
  });
});

describe("bodies", () => {
  it.each([
    ["Hello\n\nsecond < line\nthird", "<p>Hello</p><p>second &lt; line<br>third</p>"],
    ["a & b\r\n\r\n\r\nc", "<p>a &amp; b</p><p>c</p>"],
    ["", null],
  ])("textToHtml(%j)", (text, html) => {
    expect(textToHtml(text)).toBe(html);
  });

  it.each([
    ["<p>Fish &amp; chips</p><p>second</p>", "Fish & chips\nsecond"],
    ["a<BR/>b<br >c</div>d<div>e", "a\nb\nc\nde"],
    ["<h2>T</h2>&lt;b&gt; &quot;q&quot; &#39;s&#39;&nbsp;&amp;lt;", 'T\n<b> "q" \'s\' &lt;'],
    ["<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"],
    ["<p> </p>", null],
  ])("htmlToText(%j)", (html, text) => {
    expect(htmlToText(html)).toBe(text);
  });
});

describe("service calls", () => {
  it("rebases a series edit from an occurrence onto the first occurrence", async () => {
    demo();
    const first = localToUtc(2026, 1, 7, 10, 0, "Europe/Berlin");
    const created = await pim.eventCreate(
      "1:16",
      pimInput({ start: new Date(first).toISOString(), end: new Date(first + 3_600_000).toISOString(), recurrence: { freq: "weekly", interval: 1, by_day: ["WE"], by_month_day: null, by_month: null, by_set_pos: null, until: null, count: null } }),
    );
    const clicked = localToUtc(2026, 5, 20, 10, 0, "Europe/Berlin");
    const occurrence = (await pim.calendarRange("1:16", new Date(clicked - 1).toISOString(), new Date(clicked + 1).toISOString())).find(
      (e) => e.event_id === created.event_id,
    )!;
    expect(occurrence.id).toBe(`1:${created.event_id}@${clicked}`);
    const movedTo = localToUtc(2026, 5, 21, 11, 0, "Europe/Berlin");
    const saved = await pim.eventUpdate({
      id: occurrence.id,
      scope: "series",
      base_rev: occurrence.rev,
      folder_key: "1:16",
      event: { ...occurrence, start: new Date(movedTo).toISOString(), end: new Date(movedTo + 3_600_000).toISOString(), recurrence: { ...occurrence.recurrence!, by_day: ["TH"] } },
    });
    expect(saved.start).toBe(new Date(localToUtc(2026, 1, 8, 11, 0, "Europe/Berlin")).toISOString());
    expect(saved.start).toBe("2026-01-08T10:00:00.000Z");
  });

  it("writes an edit of an item with an occurrence start as that occurrence unless the series is chosen", async () => {
    const calls = recorder({ event_update: (ev) => core({ ...ev, id: ev.id }), account_list: () => [] });
    await pim.eventUpdate({ id: "1:5", scope: null, event: pimInput({}), base_rev: 3, folder_key: "1:16", occurrence_start: 1234 });
    await pim.eventUpdate({ id: "1:5@99", scope: null, event: pimInput({}), base_rev: 3, folder_key: "1:16" });
    await pim.eventUpdate({ id: "1:5", scope: "series", event: pimInput({}), base_rev: 3, folder_key: "1:16", occurrence_start: 1234 });
    const sent = calls.filter(([c]) => c === "event_update").map(([, [ev]]) => ev as { scope: string; occurrence_start: number | null });
    expect(sent.map((e) => [e.scope, e.occurrence_start])).toEqual([
      ["occurrence", 1234],
      ["occurrence", 99],
      ["series", null],
    ]);
    await pim.eventDelete("1:5", null, 77);
    await pim.eventDelete("1:5@88", "series");
    await pim.eventDelete("1:6", null);
    expect(calls.filter(([c]) => c.endsWith("_delete"))).toEqual([
      ["occurrence_delete", [1, 5, 77]],
      ["event_delete", [1, 5]],
      ["event_delete", [1, 6]],
    ]);
    await expect(pim.eventDelete("nope", null)).rejects.toEqual({ kind: "invalid", message: "bad id nope" });
  });

  it("caps the import summary at 200 rows and 20 warnings", async () => {
    const events = Array.from({ length: 250 }, (_, i) => core({ subject: `E${i}`, all_day: i === 0, start: Date.UTC(2026, 0, 1) }));
    const preview: ImportPreview = {
      preview_id: "pv1",
      kind: "ics",
      events,
      contacts: [],
      warnings: Array.from({ length: 30 }, (_, i) => `W${i}: bad`),
      event_duplicates: events.map(() => false),
      contact_duplicates: [],
      duplicate_policy: "skip",
      target_account_id: 1,
      target_folder_id: 16,
    };
    recorder({ import_file: () => structuredClone(preview), import_commit: () => 240 });
    const s = await pim.importFile("C:\\Users\\me\\big.ics", "1:28");
    expect(s).toMatchObject({ file_name: "big.ics", total: 280, new_count: 250, duplicate_count: 0, invalid_count: 30, target_folder_key: "1:28" });
    expect(s.items).toHaveLength(220);
    expect(s.items.filter((r) => r.invalid === "Skipped")).toHaveLength(20);
    expect(s.items[0].subtitle).toBe("2026-01-01 (all day)");
    expect(await pim.importCommit("pv1", "1:16", "copy")).toEqual({ written: 240, skipped: 40 });
    await expect(pim.importCommit("pv1", "1:16", "copy")).rejects.toEqual({ kind: "notfound", message: "Import preview expired" });
  });

  it("exports three occurrences of one series as one item", async () => {
    const calls = recorder({ export_events: () => "/tmp/out.ics", export_event: (_a, id) => `/tmp/${id}.ics` });
    expect(await pim.exportEvents(["1:5@100", "1:5@200", "1:5@300"], "/tmp/out.ics")).toEqual(["/tmp/out.ics"]);
    expect(calls[0]).toEqual(["export_events", [{ items: [{ account_id: 1, id: 5 }], dest_path: "/tmp/out.ics" }]]);
    expect(await pim.exportEvents(["1:5@100", "2:5", "1:5"])).toEqual(["/tmp/5.ics", "/tmp/5.ics"]);
    expect(calls.slice(1)).toEqual([
      ["export_event", [1, 5]],
      ["export_event", [2, 5]],
    ]);
  });

  it("turns every rejection into an AppError", async () => {
    recorder({
      account_list: () => {
        throw "invalid args `x` for command `account_list`";
      },
      folders_list: () => {
        throw new Error("boom");
      },
    });
    await expect(pim.accountList()).rejects.toEqual({ kind: "io", message: "invalid args `x` for command `account_list`" });
    await expect(pim.foldersList(1)).rejects.toEqual({ kind: "io", message: "boom" });
    expect(pim.toAppError({ kind: "conflict", message: "m" })).toEqual({ kind: "conflict", message: "m" });
  });
});
