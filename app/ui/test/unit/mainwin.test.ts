import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { resetBackend, setBackend } from "../../src/backend/holder";
import type { Backend } from "../../src/backend/backend";
import type { Account, Folder } from "../../src/backend/types";
import { createStore, selectorSnapshot, shallow } from "../../src/main/store";
import {
  loadFolders,
  loadInitialState,
  menuPosition,
  openInboxWhenListed,
  rebuildAccountStore,
  resetFolderReloads,
  showError,
  showToast,
} from "../../src/main/actions";
import { accountsState, listTarget, uiState, type ListTarget } from "../../src/main/stores";
import { buildTree, canDrop, compareSiblings, folderCount, folderIcon, orderAfterDrop, reorderAccounts } from "../../src/main/tree";
import { clampSize, fitPanes, readSize, READER_MIN_W } from "../../src/main/sizes";
import { numberLocales } from "../../src/main/numbers";

const folder = (id: number, name: string, kind: Folder["kind"] = "user", extra: Partial<Folder> = {}): Folder => ({
  id,
  account_id: 1,
  parent_id: null,
  name,
  kind,
  unread: 0,
  total: 0,
  ...extra,
});

const account = (id: number, sort_order: number): Account => ({
  id,
  email: `a${id}@example.org`,
  display_name: `A${id}`,
  server_url: "https://eas.example.org",
  protocol_version: "14.1",
  signature_html: "<p>sig</p>",
  sort_order,
  imap: { enabled: true, host: "imap.example.org", port: 993, username: "u" },
});

function fakeBackend(over: Partial<Record<keyof Backend, unknown>> = {}) {
  const listeners = new Map<string, ((p: unknown) => void)[]>();
  const calls: { name: string; args: unknown[] }[] = [];
  const base: Record<string, (...a: unknown[]) => unknown> = {
    account_list: async () => [account(1, 0)],
    settings_get: async () => ({ theme: "system", density: "comfortable", reading_pane: "right" }),
    sync_status: async () => ({ accounts: [], cache_bytes: 0, cache_budget: 0 }),
    folders_list: async () => [],
    account_update: async () => null,
    ...(over as Record<string, (...a: unknown[]) => unknown>),
  };
  const backend = new Proxy(
    {},
    {
      get(_t, prop: string) {
        if (prop === "kind") return "test";
        if (prop === "listen")
          return (event: string, cb: (p: unknown) => void) => {
            listeners.set(event, [...(listeners.get(event) ?? []), cb]);
            return () => undefined;
          };
        return (...args: unknown[]) => {
          calls.push({ name: prop, args });
          const f = base[prop];
          return f ? Promise.resolve(f(...args)) : Promise.reject({ kind: "invalid", message: `no ${prop}` });
        };
      },
    },
  ) as Backend;
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload));
  return { backend, calls, emit };
}

const immediate = {
  requestFrame: (cb: () => void) => {
    queueMicrotask(cb);
    return 1;
  },
  cancelFrame: () => undefined,
  setTimer: (cb: () => void, ms: number) => setTimeout(cb, ms),
  clearTimer: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

beforeEach(() => {
  vi.stubGlobal("document", { documentElement: { setAttribute() {}, removeAttribute() {} } });
  vi.stubGlobal("location", { search: "" });
  accountsState.set({ list: [], status: {}, folders: {} });
  uiState.set({ toast: null });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetFolderReloads();
  resetBackend();
});

describe("createStore and the selector snapshot", () => {
  test("a patch that changes nothing notifies nobody; a function patch sees the current record", () => {
    const s = createStore({ a: 1, b: { x: 1 } });
    const seen: number[] = [];
    s.subscribe(() => seen.push(s.get().a));
    const b = s.get().b;
    s.set({ a: 1, b });
    s.set({});
    expect(seen).toEqual([]);
    s.set((cur) => ({ a: cur.a + 1 }));
    s.set((cur) => ({ a: cur.a * 10 }));
    expect(seen).toEqual([2, 20]);
    expect(s.get().b).toBe(b);
  });

  test("a selector that builds records gives a new value only on a shallow change", () => {
    const s = createStore({ a: 1, b: 2, c: 3 });
    const snap = selectorSnapshot(s, (st) => ({ a: st.a, b: st.b }), shallow);
    const first = snap();
    s.set({ c: 4 });
    expect(snap()).toBe(first);
    s.set({ a: 5 });
    const second = snap();
    expect(second).not.toBe(first);
    expect(second).toEqual({ a: 5, b: 2 });
    // Without the shallow test every new record counts as a change.
    const plain = selectorSnapshot(s, (st) => ({ a: st.a }));
    const p1 = plain();
    s.set({ c: 9 });
    expect(plain()).not.toBe(p1);
  });
});

describe("folder tree rules", () => {
  test("sibling order: kind rank, then names by numeric, case-insensitive collation", () => {
    const list = [
      folder(1, "Outbox", "outbox"),
      folder(2, "zeta"),
      folder(3, "Junk", "junk"),
      folder(4, "10"),
      folder(5, "Trash", "trash"),
      folder(6, "2"),
      folder(7, "Sent", "sent"),
      folder(8, "Alpha"),
      folder(9, "Drafts", "drafts"),
      folder(10, "beta"),
      folder(11, "Inbox", "inbox"),
    ];
    expect([...list].sort(compareSiblings).map((f) => f.name)).toEqual([
      "Inbox", "Drafts", "Sent", "Trash", "Junk", "2", "10", "Alpha", "beta", "zeta", "Outbox",
    ]);
  });

  test("the tree drops hidden kinds and puts a folder with a missing parent at the top", () => {
    const tree = buildTree([
      folder(1, "Calendar", "calendar"),
      folder(2, "Birthdays", "user", { parent_id: 1 }),
      folder(3, "Projects"),
      folder(4, "B", "user", { parent_id: 3 }),
      folder(5, "A", "user", { parent_id: 3 }),
      folder(6, "Contacts", "contacts"),
      folder(7, "Loop", "user", { parent_id: 7 }),
    ]);
    expect(tree.map((n) => n.folder.name)).toEqual(["Birthdays", "Loop", "Projects"]);
    expect(tree[2].children.map((n) => n.folder.name)).toEqual(["A", "B"]);
  });

  test.each([
    ["drafts with 3 total and 0 unread", folder(1, "Drafts", "drafts", { total: 3 }), { n: 3, muted: true }],
    ["outbox with 0 total", folder(1, "Outbox", "outbox", { total: 0, unread: 2 }), null],
    ["inbox with 0 unread", folder(1, "Inbox", "inbox", { total: 9 }), null],
    ["user folder with 4 unread", folder(1, "X", "user", { total: 9, unread: 4 }), { n: 4, muted: false }],
  ])("count: %s", (_name, f, want) => {
    expect(folderCount(f)).toEqual(want);
  });

  test.each([
    ["Archive at the top level", folder(1, "Archive"), 1, "archive"],
    ["ARCHIVE at the top level", folder(1, "ARCHIVE"), 1, "archive"],
    ["Archive below another folder", folder(1, "Archive", "user", { parent_id: 9 }), 2, "folder"],
    ["a local folder of Local Folders", folder(1, "Old", "user", { local: true, account_id: 0 }), 1, "hard-drive"],
    ["a local folder of an account", folder(1, "Kept", "user", { local: true }), 1, "laptop"],
    ["junk", folder(1, "Junk", "junk"), 1, "ban"],
    ["outbox", folder(1, "Outbox", "outbox"), 1, "arrow-up-from-line"],
  ])("icon: %s", (_name, f, level, want) => {
    expect(folderIcon(f, level)).toBe(want);
  });

  test("drop rules: the folder the rows come from, the outbox and a calendar are refused", () => {
    accountsState.set({
      folders: { 1: [folder(1, "Inbox", "inbox"), folder(2, "Outbox", "outbox"), folder(3, "Cal", "calendar"), folder(4, "X")] },
    });
    const rows = (...folders: number[]) => ({ kind: "messages" as const, rows: folders.map((f, i) => ({ account_id: 1, folder_id: f, id: i })) });
    expect(canDrop(rows(1, 1), "folder:1:1")).toBe(false);
    expect(canDrop(rows(1, 4), "folder:1:1")).toBe(true);
    expect(canDrop(rows(1), "folder:1:2")).toBe(false);
    expect(canDrop(rows(1), "folder:1:3")).toBe(false);
    expect(canDrop(rows(1), "folder:1:99")).toBe(false);
    expect(canDrop(rows(1), "folder:1:4")).toBe(true);
    expect(canDrop({ kind: "account", account_id: 1 }, "account:1")).toBe(false);
    expect(canDrop({ kind: "account", account_id: 1 }, "account:2")).toBe(true);
    expect(canDrop({ kind: "account", account_id: 1 }, "folder:1:4")).toBe(false);
  });
});

describe("account reordering", () => {
  test.each([
    ["third onto first", 3, 1, [3, 1, 2], [[1, 1], [2, 2], [3, 0]]],
    ["first onto third", 1, 3, [2, 1, 3], [[1, 1], [2, 0]]],
    ["onto its own header", 2, 2, [1, 2, 3], []],
    ["second onto third, where it already is", 2, 3, [1, 2, 3], []],
  ])("%s", async (_name, dragged, target, order, sent) => {
    const { backend, calls } = fakeBackend();
    setBackend(backend, immediate);
    accountsState.set({ list: [account(1, 0), account(2, 1), account(3, 2)] });
    const ids = orderAfterDrop(accountsState.get().list, dragged, target);
    expect(ids).toEqual(order);
    await reorderAccounts(ids);
    // Only the accounts whose place changes are sent, with their id and sort order alone.
    const updates = calls.filter((c) => c.name === "account_update").map((c) => c.args[0]);
    expect(updates).toEqual(sent.map(([id, sort_order]) => ({ id, sort_order })));
    expect(accountsState.get().list.map((a) => a.sort_order)).toEqual([1, 2, 0].map((_, i) => order.indexOf(i + 1)));
  });
});

describe("pane sizes", () => {
  test.each([
    ["abc", 250],
    ["0", 250],
    [null, 250],
    ["-5", 250],
    ["300", 300],
  ])("stored nav size %s gives %i", (stored, want) => {
    vi.stubGlobal("localStorage", { getItem: () => stored, setItem() {} });
    expect(readSize("nav")).toBe(want);
  });

  test("a stored value that cannot be read gives the default", () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("denied");
      },
    });
    expect(readSize("list")).toBe(420);
  });

  test("dragging clamps the folder pane at 160 and 480 and the list to the window", () => {
    expect(clampSize("nav", 100, 1280, 800, 250)).toBe(160);
    expect(clampSize("nav", 900, 1280, 800, 250)).toBe(480);
    expect(clampSize("list", 900, 1280, 800, 250)).toBe(1280 - 250 - 360);
    expect(clampSize("listh", 10, 1280, 800, 250)).toBe(140);
  });

  test.each([
    // window width, stored folder pane and list, the widths shown
    [1440, 250, 420, { nav: 250, list: 420, folded: false }],
    [1100, 250, 420, { nav: 250, list: 320, folded: false }],
    [1000, 250, 420, { nav: 170, list: 300, folded: false }],
    [900, 250, 420, { nav: 160, list: 334, folded: true }],
    [900, 480, 300, { nav: 160, list: 300, folded: true }],
  ])("at %i px the list gives way first, then the folder pane, which folds last", (w, nav, list, shown) => {
    const fit = fitPanes(nav, list, w);
    expect(fit).toEqual(shown);
    const reader = w - 52 - 4 - (fit.folded ? 40 : fit.nav + 4) - fit.list;
    expect(reader).toBeGreaterThanOrEqual(READER_MIN_W);
  });
});

describe("context menu placement", () => {
  test.each([
    [100, 100, 3, { x: 100, y: 100 }],
    [1270, 790, 3, { x: 1050, y: 688 }],
    [50, 50, 40, { x: 50, y: 0 }],
    [10, 10, 2, { x: 10, y: 10 }],
  ])("pointer (%i, %i) with %i items", (x, y, n, want) => {
    expect(menuPosition(x, y, n, 1280, 800)).toEqual(want);
    expect(menuPosition(x, y, n, 200, 100).x).toBeGreaterThanOrEqual(0);
  });
});

describe("timers", () => {
  test("ten mail://new for one account within 250 ms give one folders_list 250 ms after the first", async () => {
    vi.useFakeTimers();
    const { backend, calls, emit } = fakeBackend();
    setBackend(backend, immediate);
    await loadInitialState();
    const count = () => calls.filter((c) => c.name === "folders_list" && c.args[0] === 1).length;
    const before = count();
    for (let i = 0; i < 10; i++) {
      emit("mail://new", { type: "mail_new", account_id: 1, folder_id: 1 });
      await vi.advanceTimersByTimeAsync(20);
    }
    // 200 ms have passed since the first event.
    expect(count()).toBe(before);
    await vi.advanceTimersByTimeAsync(49);
    expect(count()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(count()).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(count()).toBe(before + 1);
  });

  test("an info toast then an error toast 2 s later: the error stays 6 s", () => {
    vi.useFakeTimers();
    showToast("saved");
    vi.advanceTimersByTime(2000);
    showToast("failed", "error");
    vi.advanceTimersByTime(1500); // the info toast's timer has run
    expect(uiState.get().toast?.text).toBe("failed");
    vi.advanceTimersByTime(4499);
    expect(uiState.get().toast?.text).toBe("failed");
    vi.advanceTimersByTime(1);
    expect(uiState.get().toast).toBeNull();
  });

  test("errors of kind cancelled are never shown; others show their message", () => {
    vi.useFakeTimers();
    showError({ kind: "cancelled", message: "stop" });
    expect(uiState.get().toast).toBeNull();
    showError({ kind: "network", message: "no route" });
    expect(uiState.get().toast).toMatchObject({ text: "no route", kind: "error" });
  });

  test("a failed folder load of an account is shown once, Local Folders stay silent, the old tree stays", async () => {
    vi.useFakeTimers();
    let fail = false;
    const { backend, emit } = fakeBackend({
      folders_list: (id: number) => (fail ? Promise.reject({ kind: "network", message: `down ${id}` }) : [folder(1, "Inbox", "inbox")]),
    });
    setBackend(backend, immediate);
    await loadInitialState();
    const old = accountsState.get().folders[1];
    fail = true;
    emit("folders://changed", { account_id: 0 });
    await vi.advanceTimersByTimeAsync(300);
    expect(uiState.get().toast).toBeNull();
    emit("folders://changed", { account_id: 1 });
    await vi.advanceTimersByTimeAsync(300);
    expect(uiState.get().toast?.text).toBe("down 1");
    expect(accountsState.get().folders[1]).toBe(old);
  });
});

describe("the inbox of an account just added", () => {
  const inbox = (id: number, extra: Partial<Folder> = {}) => folder(id, "Inbox", "inbox", { account_id: 7, ...extra });
  const chosen: ListTarget = { kind: "folder", account_id: 1, folder_id: 4 };
  // Each case: the folder lists that successive loads of account 7 answer, and what happens
  // between the loads.
  const cases: {
    what: string;
    loads: Folder[][];
    between?: () => void;
    want: ListTarget | null;
  }[] = [
    { what: "listed at once", loads: [[folder(3, "Sent", "sent", { account_id: 7 }), inbox(5)]], want: { kind: "folder", account_id: 7, folder_id: 5 } },
    { what: "listed after the first folder sync", loads: [[], [inbox(5)]], want: { kind: "folder", account_id: 7, folder_id: 5 } },
    { what: "a local folder of kind inbox is not the server's", loads: [[inbox(9, { local: true })], [inbox(9, { local: true }), inbox(5)]], want: { kind: "folder", account_id: 7, folder_id: 5 } },
    { what: "another list opened before the inbox is listed", loads: [[], [inbox(5)]], between: () => listTarget.set({ target: chosen }), want: chosen },
    { what: "another account's reload leaves the wish", loads: [[], [inbox(5)]], between: () => void loadFolders(1), want: { kind: "folder", account_id: 7, folder_id: 5 } },
  ];
  test.each(cases)("$what", async ({ loads, between, want }) => {
    let n = 0;
    const { backend } = fakeBackend({
      folders_list: (id: number) => (id === 7 ? (loads[Math.min(n++, loads.length - 1)] ?? []) : [folder(4, "Projects")]),
    });
    setBackend(backend, immediate);
    listTarget.set({ target: null });
    accountsState.set({ list: [account(7, 0)] });
    openInboxWhenListed(7);
    await loadFolders(7);
    between?.();
    await new Promise((r) => setTimeout(r, 0));
    for (let i = 1; i < loads.length; i++) await loadFolders(7);
    expect(listTarget.get().target).toEqual(want);
    // Once opened or given up, later loads change nothing.
    const settled = listTarget.get().target;
    await loadFolders(7);
    expect(listTarget.get().target).toBe(settled);
  });
});

describe("an account whose local store is damaged", () => {
  const damaged = {
    account_id: 1,
    state: "error",
    last_sync: null,
    backfill_done: 0,
    backfill_total: 0,
    outbox_pending: 0,
    message: "The local data is damaged: its database file is not a database",
    damaged_store: "/data/accounts/1/account.db",
  };

  test("is told on the account, not by a failed folder load, and a rebuild shows it sound with the kept copy", async () => {
    let rebuilt = false;
    const { backend, calls } = fakeBackend({
      sync_status: async () => ({
        accounts: rebuilt ? [{ ...damaged, state: "syncing", message: null, damaged_store: null }] : [damaged],
        cache_bytes: 0,
        cache_budget: 0,
      }),
      folders_list: async (id: unknown) => {
        if (id === 1 && !rebuilt) throw { kind: "notfound", message: "account 1" };
        return [];
      },
      account_rebuild: async () => {
        rebuilt = true;
        return "/data/accounts/1/account.db.damaged-20261218T071500Z";
      },
    });
    setBackend(backend);
    await loadInitialState();
    expect(accountsState.get().status[1]).toMatchObject({ state: "error", damaged_store: "/data/accounts/1/account.db" });
    expect(uiState.get().toast).toBeNull();

    await rebuildAccountStore(1);
    expect(calls.filter((c) => c.name === "account_rebuild").map((c) => c.args)).toEqual([[1]]);
    expect(accountsState.get().status[1]).toMatchObject({ state: "syncing", damaged_store: null });
    expect(uiState.get().toast?.text).toContain("/data/accounts/1/account.db.damaged-20261218T071500Z");
    expect(calls.filter((c) => c.name === "folders_list" && c.args[0] === 1)).toHaveLength(2);
  });

  test("a failed rebuild is shown as an error and leaves the account as it was", async () => {
    const { backend } = fakeBackend({
      sync_status: async () => ({ accounts: [damaged], cache_bytes: 0, cache_budget: 0 }),
      folders_list: async () => [],
      account_rebuild: async () => {
        throw { kind: "io", message: "Permission denied (os error 13)" };
      },
    });
    setBackend(backend);
    await loadInitialState();
    await rebuildAccountStore(1);
    expect(uiState.get().toast).toMatchObject({ text: "Permission denied (os error 13)", kind: "error" });
    expect(accountsState.get().status[1]?.damaged_store).toBe("/data/accounts/1/account.db");
  });
});

describe("the start's data", () => {
  // The message window's command set has the shared state, not the list's pages: its start must
  // not ask for one (the shell refuses it).
  test.each([
    ["the main window asks for the list's first page", {}, true],
    ["a message window asks for none", { list: false }, false],
  ])("%s", async (_name, opts, asks) => {
    listTarget.set({ target: null });
    const { backend, calls } = fakeBackend({
      folders_list: async (id: number) => (id === 1 ? [folder(5, "Inbox", "inbox")] : []),
      messages_page: async () => ({ items: [], total: 0 }),
    });
    setBackend(backend, immediate);
    await loadInitialState(opts);
    const names = calls.map((c) => c.name);
    expect(names.includes("messages_page") || names.includes("unified_page")).toBe(asks);
    expect(listTarget.get().target !== null).toBe(asks);
  });
});

describe("count locales", () => {
  test.each([
    [["en-US-u-va-posix"], ["en-US"]],
    [["en_US_POSIX", "de-DE"], ["en-US", "de-DE"]],
    [["C", "POSIX"], ["en-US"]],
    [["fr-FR", "fr-FR"], ["fr-FR"]],
    [[], ["en-US"]],
  ])("%j formats for %j", (languages, want) => {
    expect(numberLocales(languages)).toEqual(want);
  });
});
