import { afterEach, describe, expect, test, vi } from "vitest";
import { resetBackend } from "../../src/backend/holder";
import type { SearchBatch, SearchQuery } from "../../src/backend/types";
import {
  buildSearchQuery,
  clearSearch,
  isEmptyQuery,
  listenSearchBatches,
  parseQuery,
  resolveScope,
  setSearchInput,
  setSearchScope,
} from "../../src/mail/search";
import { searchState } from "../../src/mail/searchState";
import { selectionState, selectTarget } from "../../src/mail/selection";
import { MessageListSource, SearchResults } from "../../src/mail/sources";
import { accountsState, listTarget } from "../../src/main/stores";
import { installFakeMail, summary } from "./fakeMail";

const local = (y: number, m: number, d: number, h = 0, mi = 0, s = 0, ms = 0) => new Date(y, m - 1, d, h, mi, s, ms).toISOString();

afterEach(() => {
  clearSearch(false);
  selectionState.get().source?.dispose();
  selectionState.set({ source: null, selected: new Set(), selRows: new Map(), focusIndex: -1, anchorIndex: -1 });
  searchState.set({ scope: "all" });
  resetBackend();
  vi.useRealTimers();
});

describe("query language", () => {
  test.each([
    ["from:ann subject:report", { text: "report", from: "ann", filters: [{ key: "from", value: "ann" }] }],
    ["is:unread", { text: "", unread: true, filters: [{ key: "is", value: "unread" }] }],
    ["IS:Flagged has:Attachments", { text: "", flagged: true, has_attachments: true, filters: [{ key: "is", value: "Flagged" }, { key: "has", value: "Attachments" }] }],
    ["after:2026-13 budget", { text: "after:2026-13 budget", filters: [] }],
    ["before:2026-02-30", { text: "before:2026-02-30", filters: [] }],
    ['"rack 14"  power from:"Ann Lee"', { text: '"rack 14" power', from: "Ann Lee", filters: [{ key: "from", value: "Ann Lee" }] }],
    ['subject:"Q4 plan" colour:blue is:read', { text: '"Q4 plan" colour:blue is:read', filters: [] }],
    ['"Test from the review"', { text: '"Test from the review"', filters: [] }],
    ['"  " report', { text: "report", filters: [] }],
    ["after:2026-3-5", { text: "", date_from: local(2026, 3, 5), filters: [{ key: "after", value: "2026-3-5" }] }],
    ["before:2026", { text: "", date_to: local(2025, 12, 31, 23, 59, 59, 999), filters: [{ key: "before", value: "2026" }] }],
    ["date:2026-02", { text: "", date_from: local(2026, 2, 1), date_to: local(2026, 2, 28, 23, 59, 59, 999), filters: [{ key: "date", value: "2026-02" }] }],
    ["date:2024-2-29", { text: "", date_from: local(2024, 2, 29), date_to: local(2024, 2, 29, 23, 59, 59, 999), filters: [{ key: "date", value: "2024-2-29" }] }],
  ])("%s", (input, expected) => {
    expect(parseQuery(input)).toEqual(expected);
  });

  test("empty queries", () => {
    expect(isEmptyQuery(parseQuery("   "))).toBe(true);
    expect(isEmptyQuery(parseQuery('""'))).toBe(true);
    expect(isEmptyQuery(parseQuery("is:unread"))).toBe(false);
  });

  test("the query sent: text as typed, limit 500, the server from 3 characters of free text", () => {
    const q = buildSearchQuery(parseQuery('from:ann subject:report date:2026'), 7, "all", null);
    expect(q).toEqual({
      request_id: 7,
      text: "report",
      account_id: null,
      folder_id: null,
      from: "ann",
      date_from: new Date(2026, 0, 1).getTime(),
      date_to: new Date(2027, 0, 1).getTime() - 1,
      has_attachments: null,
      offset: 0,
      limit: 500,
      server: true,
    } satisfies SearchQuery);
    expect(buildSearchQuery(parseQuery("from:ann"), 8, "all", null).server).toBe(false);
    // The state filters go to the core in its own words; the server is asked about free text only.
    expect(buildSearchQuery(parseQuery("is:unread"), 8, "all", null)).toMatchObject({ text: "is:unread", server: false });
    expect(buildSearchQuery(parseQuery("IS:Flagged ab is:unread"), 8, "all", null)).toMatchObject({ text: "ab is:unread is:flagged", server: false });
    expect(buildSearchQuery(parseQuery("report is:unread"), 8, "all", null)).toMatchObject({ text: "report is:unread", server: true });
    expect(buildSearchQuery(parseQuery("ab has:attachment"), 9, "all", null)).toMatchObject({ server: false, has_attachments: true });
    // A phrase keeps its quotes, so the core matches it as one; operators go on unchanged.
    expect(buildSearchQuery(parseQuery('"a OR b" NEAR'), 10, "all", null).text).toBe('"a OR b" NEAR');
  });

  test.each([
    ["folder", { kind: "folder", account_id: 2, folder_id: 5 }, { account_id: 2, folder_id: 5 }],
    ["account", { kind: "folder", account_id: 2, folder_id: 5 }, { account_id: 2, folder_id: null }],
    ["all", { kind: "folder", account_id: 2, folder_id: 5 }, { account_id: null, folder_id: null }],
    ["folder", { kind: "unified", view: "flagged" }, { account_id: null, folder_id: null }],
    ["account", { kind: "unified", view: "flagged" }, { account_id: null, folder_id: null }],
    ["account", { kind: "folder", account_id: 0, folder_id: 19 }, { account_id: null, folder_id: null }],
    ["folder", { kind: "folder", account_id: 0, folder_id: 19 }, { account_id: 0, folder_id: 19 }],
    ["account", { kind: "folder", account_id: 1, folder_id: 18 }, { account_id: null, folder_id: null }],
  ] as const)("scope %s on %j", (scope, target, expected) => {
    // Folder 18 of account 1 is kept on this computer.
    expect(resolveScope(scope, target, (a, f) => a === 1 && f === 18)).toEqual(expected);
  });
});

describe("search results", () => {
  test("a message found locally and on the server is listed once, among the local rows", () => {
    const r = new SearchResults("x", "all");
    r.add("local", [summary(1), summary(2)]);
    r.add("server", [summary(2), summary(3), summary(3)]);
    r.add("server", [summary(4)]);
    r.add("local", [summary(4), summary(1)]);
    expect(r.local.map((s) => s.id)).toEqual([1, 2, 4]);
    expect(r.server.map((s) => s.id)).toEqual([3]);
    expect([r.total, r.get(3)?.id, r.sourceOf("1:3"), r.sourceOf("1:4")]).toEqual([4, 3, "server", "local"]);
  });
});

describe("typing and batches", () => {
  test("three characters within 90 ms start one search, 90 ms after the last; Escape goes back to the folder shown before", async () => {
    vi.useFakeTimers();
    const fake = installFakeMail({ 1: 100, 2: 40 });
    accountsState.set({ folders: { 1: [] } });
    selectTarget({ kind: "folder", account_id: 1, folder_id: 2 });
    const before = selectionState.get().source;
    setSearchInput("r");
    await vi.advanceTimersByTimeAsync(50);
    setSearchInput("ra");
    await vi.advanceTimersByTimeAsync(50);
    setSearchInput("rac");
    await vi.advanceTimersByTimeAsync(89);
    expect(fake.calls.filter((c) => c.name === "search")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const searches = fake.calls.filter((c) => c.name === "search");
    expect(searches).toHaveLength(1);
    expect(searches[0].args[0]).toMatchObject({ text: "rac", server: true });
    expect(selectionState.get().source).toBeInstanceOf(SearchResults);
    expect(searchState.get()).toMatchObject({ active: true, localDone: false, serverDone: false, serverAsked: true });

    // A keystroke cancels the running request.
    const id = (searches[0].args[0] as SearchQuery).request_id;
    setSearchInput("rack");
    expect(fake.calls.at(-1)).toEqual({ name: "request_cancel", args: [id] });
    clearSearch();
    const now = selectionState.get().source;
    expect(now).toBeInstanceOf(MessageListSource);
    expect(now).not.toBe(before);
    expect((now as MessageListSource).key).toBe("f:1:2:date:desc");
    expect(listTarget.get().target).toEqual({ kind: "folder", account_id: 1, folder_id: 2 });
    await vi.advanceTimersByTimeAsync(200);
    expect(fake.calls.filter((c) => c.name === "search")).toHaveLength(1);
  });

  test("batches: listed as the core sent them, other requests ignored, done flags", async () => {
    vi.useFakeTimers();
    const fake = installFakeMail({ 1: 10 });
    const off = listenSearchBatches();
    selectTarget({ kind: "folder", account_id: 1, folder_id: 1 });
    setSearchInput("is:unread report");
    await vi.advanceTimersByTimeAsync(90);
    const q = fake.calls.find((c) => c.name === "search")!.args[0] as SearchQuery;
    const batch = (over: Partial<SearchBatch>): SearchBatch => ({ request_id: q.request_id, source: "local", items: [], total: null, account_id: 1, done: false, ...over });
    fake.emit("search://batch", batch({ request_id: q.request_id + 100, items: [summary(3, { read: false })] }));
    expect(q.text).toBe("report is:unread");
    fake.emit("search://batch", batch({ items: [summary(1, { read: false }), summary(2, { read: false })] }));
    const results = selectionState.get().source as SearchResults;
    expect(results.local.map((s) => s.id)).toEqual([1, 2]);
    expect(searchState.get()).toMatchObject({ localDone: false, serverDone: false, localTotal: 2 });
    expect(searchState.get().firstBatchMs).toBeGreaterThanOrEqual(0);
    fake.emit("search://batch", batch({ items: [], done: false, source: "local" }));
    fake.emit("search://batch", batch({ source: "server", items: [summary(2, { read: false }), summary(5, { read: false })] }));
    expect(searchState.get()).toMatchObject({ localDone: true, serverDone: false });
    fake.emit("search://batch", batch({ source: "server", items: [], done: true }));
    expect(searchState.get()).toMatchObject({ localDone: true, serverDone: true });
    expect([results.local.length, results.server.map((s) => s.id)]).toEqual([2, [5]]);
    off();
  });

  test("a local part that reaches the limit is marked as cut; a new search starts uncut", async () => {
    vi.useFakeTimers();
    const fake = installFakeMail({ 1: 10 });
    const off = listenSearchBatches();
    selectTarget({ kind: "folder", account_id: 1, folder_id: 1 });
    const run = async (input: string) => {
      setSearchInput(input);
      await vi.advanceTimersByTimeAsync(90);
      return (fake.calls.filter((c) => c.name === "search").at(-1)!.args[0] as SearchQuery).request_id;
    };
    const items = (from: number, n: number, read = false) => Array.from({ length: n }, (_, i) => summary(from + i, { read }));
    let id = await run("is:unread report");
    fake.emit("search://batch", { request_id: id, source: "local", items: items(1, 300), total: null, account_id: 1, done: false });
    expect(searchState.get().localCut).toBe(false);
    fake.emit("search://batch", { request_id: id, source: "local", items: items(301, 200), total: null, account_id: 1, done: true });
    expect(searchState.get()).toMatchObject({ localCut: true, localTotal: 500 });
    id = await run("is:unread reports");
    expect(searchState.get().localCut).toBe(false);
    fake.emit("search://batch", { request_id: id, source: "local", items: items(1, 499), total: null, account_id: 1, done: true });
    expect(searchState.get().localCut).toBe(false);
    off();
  });

  test("a scope change starts nothing while no search is active, and restarts an active one at once", async () => {
    vi.useFakeTimers();
    const fake = installFakeMail({ 1: 10 });
    selectTarget({ kind: "folder", account_id: 1, folder_id: 1 });
    setSearchScope("folder");
    await vi.advanceTimersByTimeAsync(200);
    expect(fake.calls.filter((c) => c.name === "search")).toHaveLength(0);
    setSearchInput("ann");
    await vi.advanceTimersByTimeAsync(90);
    setSearchScope("account");
    const searches = fake.calls.filter((c) => c.name === "search").map((c) => c.args[0] as SearchQuery);
    expect(searches.map((q) => [q.account_id, q.folder_id])).toEqual([
      [1, 1],
      [1, null],
    ]);
    // Opening a folder ends the search without going back.
    selectTarget({ kind: "folder", account_id: 1, folder_id: 1 });
    expect(searchState.get()).toMatchObject({ active: false, input: "" });
  });
});
