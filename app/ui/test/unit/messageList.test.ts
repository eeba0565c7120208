// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { resetBackend } from "../../src/backend/holder";
import type { SortField } from "../../src/backend/types";
import { handleListKey, installMailCommands, NO_COMMANDS, mailCommands, dragLabel } from "../../src/mail/commands";
import { MAX_SCROLL_PX, rowHeight, rowTop, scaleFor, scrollToShow, toLogical, toPhysical, wheelPixels } from "../../src/mail/scale";
import {
  columnClick,
  defaultSort,
  goToRow,
  listenListEvents,
  moveFocus,
  patchRows,
  selectAll,
  selectionState,
  selectNextAfterRemoval,
  selectRange,
  selectRow,
  selectTarget,
  setSort,
  toggleRow,
} from "../../src/mail/selection";
import { askFirstPage, MessageListSource } from "../../src/mail/sources";
import { getBackend } from "../../src/backend/holder";
import { findCommentedOn } from "../../src/mail/MessageList";
import { priorityOf } from "../../src/mail/rows";
import { listCounts, listTarget, uiState } from "../../src/main/stores";
import { installFakeMail, settle, summary } from "./fakeMail";
import { deleteSelection, moveSelection, toggleFlagSelection, toggleReadSelection } from "../../src/mail/mailActions";
import type { Folder, MessagesPageReq } from "../../src/backend/types";

const folder = (id: number): Folder => ({ id, account_id: 1, parent_id: null, name: `F${id}`, kind: "user", unread: 0, total: 0 });

const FOLDER = { kind: "folder", account_id: 1, folder_id: 1 } as const;

function source(): MessageListSource {
  const s = selectionState.get().source;
  if (!(s instanceof MessageListSource)) throw new Error("no folder source");
  return s;
}

beforeEach(() => {
  listTarget.set({ target: null, sort: { field: "date", dir: "desc" } });
});
afterEach(() => {
  selectionState.get().source?.dispose();
  selectionState.set({ source: null, selected: new Set(), selRows: new Map(), focusIndex: -1, anchorIndex: -1 });
  mailCommands.set({ commands: NO_COMMANDS });
  uiState.set({ toast: null });
  resetBackend();
  vi.useRealTimers();
});

describe("scaled scrolling", () => {
  test("300,000 two-line compact rows map onto the 8,000,000 px area", () => {
    const h = rowHeight("compact", true);
    expect(h).toBe(66);
    const s = scaleFor(300_000, h, 600);
    expect(s.full).toBe(19_800_000);
    expect(s.physical).toBe(MAX_SCROLL_PX);
    expect(s.factor).toBeCloseTo((19_800_000 - 600) / (8_000_000 - 600), 12);
    // The end of the scroll area is the end of the rows: the last row fills the bottom.
    const end = toLogical(s, MAX_SCROLL_PX - 600);
    expect(end).toBeCloseTo(19_800_000 - 600, 6);
    expect(Math.floor((end + 600 - 1) / h)).toBe(299_999);
    expect(toPhysical(s, end)).toBeCloseTo(MAX_SCROLL_PX - 600, 6);
    // A row is drawn at its logical distance from the logical offset, inside the physical view.
    const logical = toLogical(s, 4_000_000);
    const first = Math.floor(logical / h);
    const top = rowTop(first * h, logical, 4_000_000);
    expect(top).toBeLessThanOrEqual(4_000_000);
    expect(top).toBeGreaterThan(4_000_000 - h);
    // Scrolling the last row into view from the top lands at the end.
    expect(scrollToShow(s, 299_999, h, 0, 600)).toBeCloseTo(MAX_SCROLL_PX - 600, 6);
    // The wheel: line and page modes in pixels.
    expect([wheelPixels(3, 1, h, 600), wheelPixels(1, 2, h, 600), wheelPixels(40, 0, h, 600)]).toEqual([198, 600, 40]);
  });

  test("small lists are not scaled and row heights follow the density", () => {
    expect(scaleFor(1000, 30, 600)).toEqual({ full: 30_000, physical: 30_000, factor: 1 });
    expect([rowHeight("compact", false), rowHeight("comfortable", false), rowHeight("comfortable", true), rowHeight(undefined, true)]).toEqual([
      30, 36, 78, 66,
    ]);
  });
});

describe("sorting", () => {
  test.each<[SortField, "asc" | "desc"]>([
    ["date", "desc"],
    ["from", "asc"],
    ["subject", "asc"],
    ["size", "desc"],
    ["flag", "desc"],
    ["importance", "desc"],
  ])("%s starts %s", (field, dir) => {
    expect(defaultSort(field)).toEqual({ field, dir });
  });

  test("column clicks: another column starts at its default, the current one flips", () => {
    const date = { field: "date", dir: "desc" } as const;
    const a = columnClick(date, "from");
    expect(a).toEqual({ field: "from", dir: "asc" });
    const b = columnClick(a, "from");
    expect(b).toEqual({ field: "from", dir: "desc" });
    expect(columnClick(b, "size")).toEqual({ field: "size", dir: "desc" });
    expect(columnClick(date, "date")).toEqual({ field: "date", dir: "asc" });
  });
});

describe("selection", () => {
  test("Shift+End over 50,000 rows is refused with the limit; Ctrl+A selects 10,000, a page at a time", async () => {
    const fake = installFakeMail({ 1: 50_000 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    const before = fake.pages().length;
    handleListKey({ key: "End", shiftKey: true, ctrlKey: false, metaKey: false, altKey: false }, 10);
    await settle();
    expect(uiState.get().toast).toMatchObject({ text: "Selections are limited to 10,000 messages.", kind: "error" });
    expect(selectionState.get().selected.size).toBe(1);
    expect(fake.pages().length).toBe(before);

    handleListKey({ key: "a", shiftKey: false, ctrlKey: true, metaKey: false, altKey: false }, 10);
    await settle();
    const { selected, anchorIndex, focusIndex } = selectionState.get();
    expect(selected.size).toBe(10_000);
    expect([anchorIndex, focusIndex]).toEqual([0, 9_999]);
    // Page 0 was loaded; the rest came a page of at most 1,000 rows at a time.
    const extra = fake.pages().slice(before);
    expect(extra.map((p) => [p.offset, p.limit])).toEqual([
      ...Array.from({ length: 9 }, (_, i) => [100 + i * 1_000, 1_000]),
      [9_100, 900],
    ]);
    expect(listCounts.get()).toEqual({ total: 50_000, selected: 10_000 });
    // Past the limit, select all says why it stopped there.
    expect(uiState.get().toast).toMatchObject({ text: "Selections are limited to 10,000 messages.", kind: "info" });
  });

  test("with pages capped at 1,000 rows, select all and long ranges take every row and every action gets them all", async () => {
    const fake = installFakeMail({ 1: 9_986 }, { pageCap: 1_000 });
    const sent: Record<string, number[]> = {};
    for (const name of ["messages_move", "messages_delete", "messages_set_flags"])
      fake.impl[name] = (req: { ids: number[] }) => ((sent[name] = req.ids), null);
    selectTarget(FOLDER);
    await settle();
    await selectAll();
    const all = Array.from({ length: 9_986 }, (_, i) => 9_986 - i);
    expect(selectionState.get().selected.size).toBe(9_986);
    expect(listCounts.get()).toEqual({ total: 9_986, selected: 9_986 });
    // No limit toast under the limit.
    expect(uiState.get().toast).toBeNull();

    toggleFlagSelection();
    toggleReadSelection(true);
    const moving = moveSelection(folder(7), "move");
    expect(uiState.get().toast?.text).toBe("Moving 9,986 messages to F7…");
    // Batches done show while the move runs; another folder's progress does not.
    fake.emit("sync://progress", { type: "sync_progress", account_id: 1, folder_id: 7, done: 300, total: 9_986 });
    expect(uiState.get().toast?.text).toBe("Moved 300 of 9,986 messages to F7…");
    fake.emit("sync://progress", { type: "sync_progress", account_id: 1, folder_id: 1, done: 50, total: 9_986 });
    expect(uiState.get().toast?.text).toBe("Moved 300 of 9,986 messages to F7…");
    await moving;
    expect(uiState.get().toast?.text).toBe("Moved 9,986 messages to F7");
    await settle();
    expect(sent.messages_set_flags).toEqual(all);
    expect(sent.messages_move).toEqual(all);
    // Once the move has ended, late progress changes nothing.
    fake.emit("sync://progress", { type: "sync_progress", account_id: 1, folder_id: 7, done: 400, total: 9_986 });
    expect(uiState.get().toast?.text).toBe("Moved 9,986 messages to F7");

    // A shift-click range from the bottom up, across ten capped pages.
    selectTarget(FOLDER);
    await settle();
    source().ensure(9_900, 9_985);
    await settle();
    selectRow(9_985);
    await selectRange(5);
    expect(selectionState.get().selected.size).toBe(9_981);
    await deleteSelection();
    expect(sent.messages_delete).toEqual(all.slice(5));
  });

  test("a page that brings no rows while the list says they are there is reported, not skipped", async () => {
    const fake = installFakeMail({ 1: 5_000 }, { pageCap: 1_000 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    const ok = fake.impl.messages_page;
    fake.impl.messages_page = (req: MessagesPageReq) => (req.offset >= 3_000 ? { total: 5_000, items: [] } : ok(req as never));
    await selectAll();
    expect(uiState.get().toast).toMatchObject({ kind: "error", text: "Could not load the messages from 3,101 on." });
    expect(selectionState.get().selected.size).toBe(1);
    // A list that shrank meanwhile ends the range at its new end.
    fake.impl.messages_page = (req: MessagesPageReq) => ok({ ...req, folder_id: 1 } as never);
    fake.totals[1] = 2_500;
    await selectAll();
    expect(selectionState.get().selected.size).toBe(2_500);
  });

  test("a failed range fetch changes nothing; a range fetch for a replaced source is dropped", async () => {
    const fake = installFakeMail({ 1: 5_000, 2: 5_000 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    const ok = fake.impl.messages_page;
    fake.impl.messages_page = () => Promise.reject({ kind: "io", message: "store busy" });
    await selectRange(2_000);
    expect(uiState.get().toast?.text).toBe("store busy");
    expect(selectionState.get().selected.size).toBe(1);
    fake.impl.messages_page = ok;
    fake.hold();
    const pending = selectRange(2_000);
    await settle();
    selectTarget({ kind: "folder", account_id: 1, folder_id: 2 });
    fake.release();
    await pending;
    expect(selectionState.get().selected.size).toBe(0);
  });

  test("toggling, ranges from the anchor and Ctrl+A on an empty list", async () => {
    installFakeMail({ 1: 200, 3: 0 });
    selectTarget(FOLDER);
    await settle();
    selectRow(3);
    toggleRow(5);
    expect([...selectionState.get().selected]).toEqual(["1:197", "1:195"]);
    toggleRow(3);
    expect([...selectionState.get().selected]).toEqual(["1:195"]);
    await selectRange(6);
    expect(selectionState.get().selected.size).toBe(4);
    expect([selectionState.get().anchorIndex, selectionState.get().focusIndex]).toEqual([3, 6]);
    selectTarget({ kind: "folder", account_id: 1, folder_id: 3 });
    await settle();
    await selectAll();
    expect(selectionState.get().selected.size).toBe(0);
  });

  test("a sort change keeps the selected messages and resets focus and anchor", async () => {
    const fake = installFakeMail({ 1: 300 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    toggleRow(1);
    const keys = [...selectionState.get().selected];
    const old = source();
    setSort({ field: "date", dir: "asc" });
    await settle();
    expect(source()).not.toBe(old);
    expect(source().key).toBe("f:1:1:date:asc");
    expect([...selectionState.get().selected]).toEqual(keys);
    expect([selectionState.get().focusIndex, selectionState.get().anchorIndex]).toEqual([-1, -1]);
    expect(fake.pages().at(-1)?.sort).toEqual({ field: "date", dir: "asc" });
  });

  test("mail://new for another folder fetches nothing; for the shown one the visible pages come again", async () => {
    const fake = installFakeMail({ 1: 1_000, 2: 10 });
    const off = listenListEvents();
    selectTarget(FOLDER);
    await settle();
    source().ensure(70, 160);
    await settle();
    const before = fake.pages().length;
    fake.emit("mail://new", { account_id: 1, folder_id: 2, ids: [1] });
    fake.emit("folder://changed", { account_id: 2, folder_id: 1 });
    await settle();
    expect(fake.pages().length).toBe(before);
    fake.hold();
    fake.emit("mail://new", { account_id: 1, folder_id: 1, ids: [1001] });
    await settle();
    // The old rows stay while pages 0 and 1 are asked for again.
    expect(fake.pages().slice(before).map((p) => p.offset)).toEqual([0, 100]);
    expect(source().get(150)?.id).toBe(850);
    fake.totals[1] = 1_001;
    fake.release();
    await settle();
    expect(source().get(150)?.id).toBe(851);
    off();
  });

  test("after the last row is deleted the new last row is selected", async () => {
    const fake = installFakeMail({ 1: 250 });
    const off = listenListEvents();
    selectTarget(FOLDER);
    await settle();
    source().ensure(200, 249);
    await settle();
    await goToRow(249);
    expect(selectionState.get().focusIndex).toBe(249);
    selectNextAfterRemoval();
    expect(selectionState.get().selected.size).toBe(0);
    fake.remove(1, [1]);
    fake.emit("folder://changed", { account_id: 1, folder_id: 1 });
    await settle();
    expect(selectionState.get().focusIndex).toBe(248);
    expect(selectionState.get().selected.size).toBe(1);
    off();
  });

  test("a change to the list before the removal's own lands neither selects the removed row nor gives up", async () => {
    const fake = installFakeMail({ 1: 100 });
    const off = listenListEvents();
    selectTarget(FOLDER);
    await settle();
    selectRow(1);
    expect([...selectionState.get().selected]).toEqual(["1:99"]);
    selectNextAfterRemoval();
    // Another row's flag comes back first, while the removed row is still in the loaded page.
    patchRows(new Set(["1:50"]), (r) => ({ ...r, flagged: true }));
    expect(selectionState.get().selected.size).toBe(0);
    fake.remove(1, [99]);
    fake.emit("folder://changed", { account_id: 1, folder_id: 1 });
    await settle();
    expect(selectionState.get().focusIndex).toBe(1);
    expect([...selectionState.get().selected]).toEqual(["1:98"]);
    off();
  });

  test("a move through a transfer leaves rows chosen while it was being set up selected; untouched, the next row follows", async () => {
    const fake = installFakeMail({ 1: 100 });
    const off = listenListEvents();
    let accept: (v: unknown) => void = () => undefined;
    fake.impl.transfer = () => new Promise((r) => (accept = r));
    const local = { ...folder(19), account_id: 0 };
    selectTarget(FOLDER);
    await settle();

    selectRow(1);
    let moving = moveSelection(local, "move");
    selectRow(5);
    accept(null);
    await moving;
    expect([...selectionState.get().selected]).toEqual(["1:95"]);

    moving = moveSelection(local, "move");
    accept(null);
    await moving;
    fake.remove(1, [95]);
    fake.emit("folder://changed", { account_id: 1, folder_id: 1 });
    await settle();
    expect([...selectionState.get().selected]).toEqual(["1:94"]);
    off();
  });

  test("End in a 1,000,000-row folder fetches the last page and selects its row; only the last of several moves lands", async () => {
    const fake = installFakeMail({ 1: 1_000_000 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    fake.hold();
    moveFocus(Number.MAX_SAFE_INTEGER, false); // End
    moveFocus(-Number.MAX_SAFE_INTEGER, false); // Home: loaded, lands at once
    expect(selectionState.get().focusIndex).toBe(0);
    moveFocus(Number.MAX_SAFE_INTEGER, false); // End again
    moveFocus(-1, false); // the row before the last, not loaded either
    expect(selectionState.get().focusIndex).toBe(999_998);
    fake.release();
    await settle();
    expect(fake.pages().some((p) => p.offset === 999_900)).toBe(true);
    const st = selectionState.get();
    expect(st.focusIndex).toBe(999_998);
    expect([...st.selected]).toEqual(["1:2"]);
  });

  test("patchRows changes cached rows and the selection's rows", async () => {
    installFakeMail({ 1: 100 });
    selectTarget(FOLDER);
    await settle();
    selectRow(4);
    patchRows(new Set(["1:96"]), (r) => ({ ...r, read: true, flagged: true }));
    expect(source().get(4)).toMatchObject({ id: 96, read: true, flagged: true });
    expect(selectionState.get().selRows.get("1:96")).toMatchObject({ read: true, flagged: true });
  });
});

describe("the first page asked for at start", () => {
  const SORT = { field: "date", dir: "desc" } as const;
  const OTHER = { kind: "folder", account_id: 1, folder_id: 2 } as const;
  // Folder 1 holds 10 messages when the page is asked for, then 11 once `change` has come.
  test.each([
    { what: "the list's first source takes it", change: null, open: FOLDER, pages: 1, total: 10 },
    { what: "a source for another list asks for its own", change: null, open: OTHER, pages: 2, total: 3 },
    { what: "a change of the list before the source opens: it asks again", change: "before", open: FOLDER, pages: 2, total: 11 },
    { what: "a change of the list once the source has the page: it asks again", change: "after", open: FOLDER, pages: 2, total: 11 },
    { what: "a change of another folder: the page stays", change: "elsewhere", open: FOLDER, pages: 1, total: 10 },
  ] as const)("$what", async ({ change, open, pages, total }) => {
    const fake = installFakeMail({ 1: 10, 2: 3 });
    askFirstPage(getBackend(), FOLDER, SORT);
    await settle();
    const changed = (folder: number) => {
      fake.totals[1] = 11;
      fake.emit("folder://changed", { account_id: 1, folder_id: folder });
    };
    if (change === "before") changed(1);
    if (change === "elsewhere") changed(2);
    selectTarget(open);
    await settle();
    if (change === "after") changed(1);
    await settle();
    expect(fake.pages().length).toBe(pages);
    expect(source().total).toBe(total);
  });

  test("once the list listens itself, a change asks for the page once", async () => {
    const fake = installFakeMail({ 1: 10 });
    askFirstPage(getBackend(), FOLDER, SORT);
    selectTarget(FOLDER);
    const off = listenListEvents();
    await settle();
    fake.emit("folder://changed", { account_id: 1, folder_id: 1 });
    await settle();
    expect(fake.pages().length).toBe(2);
    off();
  });
});

describe("keys and rows", () => {
  test("the key map reaches every command", async () => {
    installFakeMail({ 1: 100 });
    selectTarget(FOLDER);
    await settle();
    selectRow(0);
    const log: string[] = [];
    installMailCommands({
      delete: (p) => log.push(p ? "delete permanently" : "delete"),
      openInWindow: (r) => log.push(`open ${r?.id}`),
      toggleFlag: () => log.push("flag"),
      markRead: (read) => log.push(read ? "read" : "unread"),
      reply: (mode) => log.push(mode),
    });
    const k = (key: string, mods: Partial<Record<"shiftKey" | "ctrlKey" | "metaKey" | "altKey", boolean>> = {}) =>
      handleListKey({ key, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...mods }, 10);
    const handled = [
      k("Delete"),
      k("Delete", { shiftKey: true }),
      k("Enter"),
      k("Insert"),
      k("q", { ctrlKey: true }),
      k("u", { metaKey: true }),
      k("r", { ctrlKey: true }),
      k("R", { ctrlKey: true, shiftKey: true }),
      k("f", { ctrlKey: true }),
    ];
    expect(handled.every(Boolean)).toBe(true);
    expect(log).toEqual(["delete", "delete permanently", "open 100", "flag", "read", "unread", "reply", "reply_all", "forward"]);
    expect([k("x"), k("b", { ctrlKey: true }), k("ArrowDown", { altKey: true })]).toEqual([false, false, false]);
    k("ArrowDown");
    k("PageDown");
    expect(selectionState.get().focusIndex).toBe(10);
    k("PageUp", { shiftKey: true });
    expect(selectionState.get().focusIndex).toBe(1);
    await settle();
    expect(selectionState.get().selected.size).toBe(10);
  });

  test("priority badges, drag labels and the commentary's original", () => {
    expect(priorityOf(["x", "$orv_p2", "$ORV_P0"])).toMatchObject({ level: 2, title: "P2: this week", bg: "#ffc83d", fg: "#3b2a00" });
    expect(priorityOf(["$ORV_P5", "$ORV_P12"])).toBeNull();
    expect(dragLabel([summary(1)], false)).toBe("Move Subject 1");
    expect(dragLabel([summary(1, { subject: "" })], true)).toBe("Copy 1 message");
    expect(dragLabel([summary(1), summary(2)], false)).toBe("Move 2 messages");
    const rows = [
      summary(1, { conversation_id: "c" }),
      summary(2, { conversation_id: "c", keywords: ["$ORV_Companion"] }),
      summary(3, { conversation_id: "c", account_id: 2 }),
      summary(4, { conversation_id: "c" }),
      summary(5, { conversation_id: "d", keywords: ["$orv_companion"] }),
      summary(6, { conversation_id: "d", keywords: ["$ORV_COMPANION"] }),
    ];
    const src = { get: (i: number) => rows[i] } as unknown as MessageListSource;
    // Distance 1: below is another account's, above matches.
    expect(findCommentedOn(src, 1, rows[1])).toBe(0);
    // Below wins over above at the same distance.
    expect(findCommentedOn(src, 2, summary(7, { conversation_id: "c" }))).toBe(3);
    // Only commentary rows in the conversation, or no conversation id: nothing.
    expect(findCommentedOn(src, 4, rows[4])).toBe(-1);
    expect(findCommentedOn(src, 1, summary(9, { conversation_id: null }))).toBe(-1);
  });
});
