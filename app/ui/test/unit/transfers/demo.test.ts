// The preview's local folders and transfers: the fixed world, the commands that change it, and
// the demo mail backend's transfers followed into the list.
import { describe, expect, test } from "vitest";
import { accountsState, transfersState } from "../../../src/main/stores";
import { transferDemoHandlers as h } from "../../../src/rules/transfers/demo";
import type { TransferRecord } from "../../../src/rules/transfers/model";
import type { RulesEvent } from "../../../src/rules/api";
import type { DemoCtx } from "../../../src/rules/demo/handlers";

function ctx() {
  const events: RulesEvent[] = [];
  const c: DemoCtx = { emit: (e) => events.push(e), loadedAt: Date.now(), own: new Map() };
  return { c, events };
}

const list = (c: DemoCtx) => h.transfers_list({}, c) as TransferRecord[];
const names = (c: DemoCtx, accountId: number | null) =>
  (h.local_folders({ accountId }, c) as { name: string; total: number }[]).map((f) => `${f.name}:${f.total}`);

describe("demo local folders and transfers", () => {
  test("the fixed world: local folders per account, five transfers newest first", () => {
    const { c } = ctx();
    expect(names(c, 1)).toEqual(["Statements:214", "Tax 2025:37"]);
    expect(names(c, null)).toEqual(["Old projects:4812", "Empty:0"]);
    expect(names(c, 2)).toEqual([]);
    const t = list(c);
    expect(t.map((x) => [x.id, x.state, `${x.done}/${x.total}`, x.failed])).toEqual([
      [41, "running", "12480/40000", 0],
      [40, "done", "12/12", 0],
      [39, "partial", "23/25", 2],
      [38, "cancelled", "310/900", 0],
      [37, "failed", "0/3", 3],
    ]);
    expect(t[4].last_error).toBe('verification failed: the copy in "Bills" does not match the original (size/SHA-256); the original was kept');
    expect(t.find((x) => x.id === 40)).toMatchObject({ origin: "rule:bank", can_undo: true, target: { account_id: 1, folder_id: 101, local: true } });
  });

  test("deleting “Tax 2025” needs confirmation; with it the folder goes", () => {
    const { c } = ctx();
    const folder = { account_id: 1, folder_id: 102, local: true, path: "Tax 2025" };
    expect(h.folder_delete_preview({ folder }, c)).toEqual({ folder, messages: 37, bytes: 9_200_000, only_copy: 37, subfolders: 0 });
    expect(() => h.folder_delete({ folder, confirmed: false }, c)).toThrow(
      expect.objectContaining({ kind: "policy", message: '"Tax 2025" holds the only copy of 37 message(s); confirm to delete them' }),
    );
    expect(names(c, 1)).toContain("Tax 2025:37");
    expect(h.folder_delete({ folder, confirmed: true }, c)).toMatchObject({ messages: 37 });
    expect(names(c, 1)).toEqual(["Statements:214"]);
    // An empty folder goes without confirmation.
    h.folder_delete({ folder: { account_id: null, folder_id: 202, local: true, path: "Empty" }, confirmed: false }, c);
    expect(names(c, null)).toEqual(["Old projects:4812"]);
  });

  test("create and rename: ids from 300 plus the count, refused names, unknown folders", () => {
    const { c } = ctx();
    const before = (h.local_folders({ accountId: 1 }, c) as unknown[]).length + (h.local_folders({ accountId: null }, c) as unknown[]).length;
    const loc = h.folder_create({ req: { account_id: null, parent_id: null, name: "Receipts", local: true } }, c);
    expect(loc).toEqual({ account_id: null, folder_id: 300 + before, local: true, path: "Receipts" });
    h.folder_rename({ folder: loc, name: "Receipts 2026" }, c);
    expect(names(c, null)).toContain("Receipts 2026:0");
    for (const name of ["a/b", "  "]) {
      expect(() => h.folder_create({ req: { account_id: 1, parent_id: null, name, local: true } }, c)).toThrow(expect.objectContaining({ kind: "invalid" }));
    }
    expect(() => h.folder_delete_preview({ folder: { account_id: 1, folder_id: 18, local: true, path: "Kept" } }, c)).toThrow(
      expect.objectContaining({ kind: "notfound" }),
    );
  });

  test("a new transfer goes on top as queued and is told to subscribers; cancel, retry and undo change it", () => {
    const { c, events } = ctx();
    const n = list(c).length;
    const target = { account_id: 2, folder_id: 3, local: false, path: "Archive" };
    const src = { folder: { account_id: 1, folder_id: 1, local: false, path: "INBOX" }, id: 5, key: "" };
    const id = h.transfer({ req: { sources: [src, { ...src, id: 6 }], target, mode: "copy" } }, c);
    expect(id).toBe(42 + n);
    expect(list(c)[0]).toMatchObject({ id, state: "queued", total: 2, done: 0, route: "imap-append", origin: "user", can_undo: false });
    expect(events).toEqual([{ type: "transfer_progress", transfer: list(c)[0] }]);
    h.transfer_cancel({ id: 41 }, c);
    h.transfer_retry({ id: 39 }, c);
    expect(h.transfer_undo({ id: 40 }, c)).toEqual([99]);
    const byId = new Map(list(c).map((t) => [t.id, t]));
    expect(byId.get(41)?.state).toBe("cancelled");
    expect(byId.get(39)).toMatchObject({ state: "running", last_error: null });
    expect(byId.get(40)?.can_undo).toBe(false);
    expect(() => h.transfer_cancel({ id: 4242 }, c)).toThrow(expect.objectContaining({ kind: "notfound" }));
  });

  test("the mail backend's transfers are followed into the list as they progress", () => {
    const { c, events } = ctx();
    list(c); // the instance has asked for something: it hears of followed transfers
    accountsState.set({ folders: { 0: [{ id: 19, account_id: 0, parent_id: null, name: "Archive 2019", kind: "user", unread: 0, total: 0, local: true }] } });
    const base = { transfer_id: 1, total: 60, target_account_id: 0, target_folder_id: 19, mode: "move" as const, error: null };
    const report = (state: string, done: number) =>
      transfersState.set((s) => ({ items: { ...s.items, 1: { ...base, state: state as never, done } } }));
    const n = list(c).length;
    for (const [state, done] of [["queued", 0], ["running", 25], ["running", 50], ["verifying", 60], ["done", 60]] as const) report(state, done);
    const seen = events.map((e) => (e as { transfer: TransferRecord }).transfer).map((t) => `${t.id} ${t.state} ${t.done}/${t.total}`);
    const id = 42 + n;
    expect(seen).toEqual([`${id} queued 0/60`, `${id} running 25/60`, `${id} running 50/60`, `${id} running 60/60`, `${id} done 60/60`]);
    expect(list(c)[0]).toMatchObject({ id, state: "done", target: { account_id: null, folder_id: 19, local: true, path: "Archive 2019" }, route: "local" });
    // The same status again is no news.
    const count = events.length;
    transfersState.set((s) => ({ items: { ...s.items } }));
    expect(events.length).toBe(count);
  });
});

describe("the status bar and the panel", () => {
  test("the world's transfer under way is the status bar's too, before and after a mail transfer ends", async () => {
    const { transfersSummary } = await import("../../../src/main/App");
    expect(transfersState.get().items[-41]).toMatchObject({ state: "running", done: 12_480, total: 40_000, mode: "move" });
    expect(transfersSummary(Object.values(transfersState.get().items))).toMatchObject({ active: true });
    transfersState.set((s) => ({
      items: { ...s.items, 7: { transfer_id: 7, state: "done", done: 3, total: 3, target_account_id: 0, target_folder_id: 19, mode: "move", error: null } },
    }));
    expect(transfersSummary(Object.values(transfersState.get().items))?.text).not.toBe("Transfers complete");
  });
});
