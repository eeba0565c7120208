// The PIM views' shared support: preferences, sources, drafts and the import dialog's model.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Account, Folder } from "../../../src/backend/types";
import { resetBackend, setBackend } from "../../../src/backend/holder";
import { createMockBackend, type MockBackend } from "../../../src/demo/mockBackend";
import { DRAFTS_STORAGE_KEY, draftDelete, draftList, draftSave, type PimDraftRecord } from "../../../src/pim/api/pim";
import { createDraftAutosave, draftBanner, discardNewest, draftsOfKind, type DraftMeta } from "../../../src/pim/support/drafts";
import { REFUSED_FILES, acceptedImportName, sortDrop } from "../../../src/pim/support/files";
import { importButtonLabel, importCounts, importTitle } from "../../../src/pim/support/importModel";
import { PALETTE } from "../../../src/pim/support/palette";
import { PREFS_STORAGE_KEY, forgetPrefs, getPrefs, resetPrefs, setPrefs } from "../../../src/pim/support/prefs";
import { buildGroups, defaultSource, loadSources, sourceOps, type LoadedAccount } from "../../../src/pim/support/sources";
import type { ImportSummary } from "../../../src/pim/types";

/** A local storage for the page under test. */
function installStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const storage = {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, String(v)),
    removeItem: (k: string) => void map.delete(k),
  };
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  return map;
}

beforeEach(() => {
  forgetPrefs();
  installStorage();
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { localStorage?: unknown }).localStorage;
  resetBackend();
});

const account = (id: number): Account => ({
  id,
  email: `a${id}@x.example`,
  display_name: `A${id}`,
  server_url: "",
  protocol_version: "14.1",
  signature_html: null,
  sort_order: id,
  imap: null,
});
const folder = (account_id: number, id: number, kind: Folder["kind"] = "calendar"): Folder => ({
  id,
  account_id,
  parent_id: null,
  name: `F${id}`,
  kind,
  unread: 0,
  total: 0,
});

describe("preferences", () => {
  it("defaults to the week view from Sunday, 08:00 to 17:00, Monday to Friday", () => {
    expect(getPrefs()).toMatchObject({ calView: "week", weekStart: 0, workStart: 480, workEnd: 1020, workDays: [1, 2, 3, 4, 5], hidden: [], displayZone: null });
  });

  it("merges stored fields, ignores unreadable storage and writes every change", () => {
    const map = installStorage({ [PREFS_STORAGE_KEY]: JSON.stringify({ calView: "month", weekStart: 1 }) });
    expect(getPrefs()).toMatchObject({ calView: "month", weekStart: 1, workStart: 480 });
    setPrefs({ displayZone: "Asia/Tokyo" });
    expect(JSON.parse(map.get(PREFS_STORAGE_KEY)!)).toMatchObject({ calView: "month", displayZone: "Asia/Tokyo", workEnd: 1020 });
    resetPrefs({ workStart: 540 });
    expect(getPrefs()).toMatchObject({ calView: "week", workStart: 540 });
    expect(JSON.parse(map.get(PREFS_STORAGE_KEY)!)).toMatchObject({ calView: "month", workStart: 480 }); // not written
    forgetPrefs();
    installStorage({ [PREFS_STORAGE_KEY]: "{not json" });
    expect(getPrefs().calView).toBe("week");
  });
});

describe("sources", () => {
  const loaded: LoadedAccount[] = [
    { account: account(1), folders: [folder(1, 16), folder(1, 17, "contacts"), folder(1, 28)], error: null },
    { account: account(2), folders: [folder(2, 29)], error: null },
    { account: account(3), folders: null, error: null },
    { account: account(4), folders: null, error: "server unreachable" },
  ];

  it("gives the sources without a chosen colour the palette in turn", () => {
    const colours = (p = getPrefs()) => buildGroups(loaded, [], "calendar", p).flatMap((g) => g.sources.map((s) => s.color));
    expect(colours()).toEqual([PALETTE[0].color, PALETTE[1].color, PALETTE[2].color]);
    sourceOps([]).setColor("1:28", "red");
    expect(colours()).toEqual(["#0f6cbd", "#d13438", "#107c10"]);
    const groups = buildGroups(loaded, [], "calendar", getPrefs());
    expect(groups.map((g) => [g.loading, g.error])).toEqual([
      [false, null],
      [false, null],
      [true, null],
      [false, "server unreachable"],
    ]);
  });

  it("only, then showAll, keeps a removed source hidden", () => {
    const before = buildGroups(loaded, [], "calendar", getPrefs()).flatMap((g) => g.sources);
    sourceOps(before).only("1:16");
    expect(getPrefs().hidden).toEqual(["1:28", "2:29"]);
    const after = before.filter((s) => s.key !== "2:29"); // that calendar went away
    sourceOps(after).showAll();
    expect(getPrefs().hidden).toEqual(["2:29"]);
    sourceOps(after).toggle("1:28");
    sourceOps(after).toggle("2:29");
    expect(getPrefs().hidden).toEqual(["1:28"]);
    const now = buildGroups(loaded, [], "calendar", getPrefs()).flatMap((g) => g.sources);
    expect(now.map((s) => s.visible)).toEqual([true, false, true]);
    expect(defaultSource(now, "2:29")!.key).toBe("2:29");
    expect(defaultSource(now, "9:9")!.key).toBe("1:16");
    expect(defaultSource(now.map((s) => ({ ...s, visible: false })), null)!.key).toBe("1:16");
    expect(defaultSource([], null)).toBeUndefined();
  });

  it("loads the demo's calendars and address books", async () => {
    const b: MockBackend = createMockBackend({ latency: 0 });
    setBackend(b);
    let last: LoadedAccount[] = [];
    await loadSources((l) => (last = l));
    b.dispose();
    const groups = buildGroups(last, [], "contacts", getPrefs());
    expect(groups.map((g) => g.sources.map((s) => s.key))).toEqual([["1:17"], ["2:30"]]);
    expect(buildGroups(last, [], "calendar", getPrefs()).flatMap((g) => g.sources.map((s) => s.key))).toEqual(["1:16", "1:28", "2:29"]);
  });
});

describe("draft autosave", () => {
  const meta: DraftMeta = { key: "event:new:x", kind: "event", item_id: null, base_rev: null, folder_key: "1:16", scope: null };

  function saver() {
    const saves: number[] = [];
    const s = createDraftAutosave({ save: async () => void saves.push(Date.now()), remove: async () => undefined });
    return { s, saves };
  }

  it("saves 1 s after one keystroke", () => {
    vi.useFakeTimers({ now: 0 });
    const { s, saves } = saver();
    s.update(meta, { form: { subject: "" } }, false);
    s.update(meta, { form: { subject: "a" } }, true);
    vi.advanceTimersByTime(999);
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves).toEqual([1000]);
    s.update(meta, { form: { subject: "a" } }, true); // the same data again: nothing new to save
    vi.advanceTimersByTime(5000);
    expect(saves).toEqual([1000]);
  });

  it("saves about every 5 s during 12 s of typing, and 1 s after it stops", () => {
    vi.useFakeTimers({ now: 0 });
    const { s, saves } = saver();
    let text = "";
    for (let t = 0; t < 12_000; t += 100) {
      text += "x";
      s.update(meta, { form: { subject: text } }, true);
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(2000);
    expect(saves).toEqual([5000, 10_000, 12_900]);
  });

  it("saves at once on a flush, never when clean or finished", async () => {
    vi.useFakeTimers({ now: 0 });
    const { s, saves } = saver();
    s.update(meta, { form: { subject: "a" } }, true);
    vi.advanceTimersByTime(200);
    await s.flush(); // what visibilitychange does
    expect(saves).toEqual([200]);
    vi.advanceTimersByTime(5000);
    expect(saves).toEqual([200]);
    s.update(meta, { form: { subject: "b" } }, false);
    await s.flush();
    expect(saves).toEqual([200]);
    s.update(meta, { form: { subject: "c" } }, true);
    await s.finish();
    vi.advanceTimersByTime(5000);
    await s.flush();
    expect(saves).toEqual([200]);
  });

  it("flushes when the page's visibility changes", async () => {
    vi.useFakeTimers({ now: 0 });
    setBackend(createMockBackend({ latency: 0 }));
    const target = new EventTarget();
    const s = createDraftAutosave({ save: draftSave, remove: draftDelete });
    target.addEventListener("visibilitychange", () => void s.flush());
    s.update(meta, { form: { subject: "a" } }, true);
    target.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect((await draftList()).map((d) => d.key)).toEqual([meta.key]);
  });
});

describe("drafts", () => {
  const record = (key: string, subject: string, at: string): PimDraftRecord => ({
    key,
    kind: "event",
    item_id: null,
    base_rev: null,
    folder_key: "1:16",
    scope: null,
    data: { form: { subject }, ev: null },
    updated_at: at,
  });

  it("names the newer of two drafts, and the older after Discard", async () => {
    setBackend(createMockBackend({ latency: 0 }));
    const map = installStorage();
    await draftSave(record("event:new:a", "Older", "2026-07-01T08:00:00.000Z"));
    await draftSave(record("event:new:b", "Newer", "2026-07-02T08:00:00.000Z"));
    await draftSave({ ...record("contact:new:c", "", "2026-07-03T08:00:00.000Z"), kind: "contact", data: { form: { display_name: "" } } });
    expect(Object.keys(JSON.parse(map.get(DRAFTS_STORAGE_KEY)!))).toHaveLength(3);
    let drafts = draftsOfKind(await draftList(), "event");
    expect(draftBanner(drafts, "event", "UTC", "en-US")).toMatchObject({ lead: "You have 2 unsaved events: ", name: "Newer", time: "Jul 2, 2026, 8:00 AM" });
    await discardNewest(drafts);
    drafts = draftsOfKind(await draftList(), "event");
    expect(draftBanner(drafts, "event", "UTC", "en-US")).toMatchObject({ lead: "You have an unsaved event: ", name: "Older" });
    expect(draftBanner(draftsOfKind(await draftList(), "contact"), "contact", "UTC")).toMatchObject({ lead: "Unsaved contact: ", name: "(no name)" });
  });

  it("keeps the restored draft when its changes are discarded and the editor closes", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 6, 3) });
    setBackend(createMockBackend({ latency: 0 }));
    const older = record("event:1:5", "Restored", "2026-07-01T08:00:00.000Z");
    await draftSave(older);
    const s = createDraftAutosave({ save: draftSave, remove: draftDelete });
    const meta: DraftMeta = { key: older.key, kind: "event", item_id: "1:5", base_rev: 3, folder_key: "1:16", scope: null };
    // The editor opens on the draft's form: dirty.
    s.update(meta, older.data, true);
    // "Discard them": the item's own values, no longer dirty; then the editor closes.
    s.update(meta, { form: { subject: "As stored" }, ev: null }, false);
    await s.flush();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await draftList()).toEqual([older]);
  });

  it("reads the core's drafts, leaving out unreadable payloads", async () => {
    const saved: unknown[] = [];
    const b = {
      kind: "desktop",
      listen: () => () => undefined,
      pim_draft_save: async (d: unknown) => void saved.push(d),
      pim_draft_list: async () => [
        { key: "event:1:5", kind: "event", account_id: 1, payload: JSON.stringify({ item_id: "1:5", data: {}, updated_at: "x" }), saved_at: Date.UTC(2026, 0, 1) },
        { key: "event:bad", kind: "event", account_id: null, payload: "{", saved_at: 0 },
        { key: "contact:2:9", kind: "contact", account_id: 2, payload: JSON.stringify({ updated_at: "2026-02-01T00:00:00.000Z" }), saved_at: 0 },
      ],
    };
    setBackend(b as never);
    expect((await draftList()).map((d) => [d.key, d.updated_at])).toEqual([
      ["event:1:5", "2026-01-01T00:00:00.000Z"],
      ["contact:2:9", "2026-02-01T00:00:00.000Z"],
    ]);
    await draftSave({ ...record("event:new:z", "S", "2026-07-01T00:00:00.000Z"), folder_key: "2:29" });
    expect(saved).toEqual([
      {
        key: "event:new:z",
        kind: "event",
        account_id: 2,
        payload: JSON.stringify({ item_id: null, base_rev: null, folder_key: "2:29", scope: null, data: { form: { subject: "S" }, ev: null }, updated_at: "2026-07-01T00:00:00.000Z" }),
        saved_at: 0,
      },
    ]);
  });
});

describe("imports", () => {
  it.each([
    ["team.ics", true],
    ["PEOPLE.VCF", true],
    ["notes.txt", false],
    ["cal.ical", false],
    ["cards.vcard", false],
    ["ics", false],
  ])("accepts %s: %s", (name, ok) => {
    expect(acceptedImportName(name)).toBe(ok);
  });

  it("takes only .ics and .vcf from a drop", () => {
    expect(sortDrop(["/a/notes.txt", "/a/team.ics"], (p) => p.split("/").pop()!)).toEqual({ accepted: ["/a/team.ics"], refused: true });
    expect(REFUSED_FILES).toBe("Only .ics and .vcf files can be imported.");
  });

  const summary = (fields: Partial<ImportSummary>): ImportSummary => ({
    preview_id: "pv1",
    kind: "ics",
    file_name: "team.ics",
    total: 5,
    new_count: 3,
    duplicate_count: 2,
    invalid_count: 0,
    items: [],
    target_folder_key: "1:16",
    ...fields,
  });

  it("counts the button's items by the duplicate choice", () => {
    const p = [summary({})];
    expect(importButtonLabel(p, "skip", false)).toBe("Import 3 events");
    expect(importButtonLabel(p, "update", false)).toBe("Import 5 events");
    expect(importButtonLabel(p, "copy", true)).toBe("Importing…");
    expect(importButtonLabel([summary({ new_count: 1, duplicate_count: 0, kind: "vcf" })], "skip", false)).toBe("Import 1 contact");
    expect(importButtonLabel([summary({ new_count: 0 })], "skip", false)).toBe("Nothing to import");
    expect(importTitle(["/x/team.ics"], p)).toBe("Import team.ics");
    expect(importTitle(["a", "b"], [...p, ...p])).toBe("Import 2 files");
    expect(importTitle(["a"], null)).toBe("Import");
    expect(importCounts(p).truncated).toBe(true);
  });
});
