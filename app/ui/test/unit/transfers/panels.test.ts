// @vitest-environment happy-dom
// The transfers panel and the local-folder dialogs against a fake rules interface: a core that
// knows none of the commands, one that answers, and progress events.
import { act, createElement } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { DeleteLocalFolderDialog } from "../../../src/rules/transfers/DeleteLocalFolderDialog";
import type { TransferRecord } from "../../../src/rules/transfers/model";
import { NewLocalFolderDialog } from "../../../src/rules/transfers/NewLocalFolderDialog";
import { TransfersPanel } from "../../../src/rules/transfers/TransfersPanel";
import { fakeApi } from "./fakeApi";
import { button, cleanup, click as clickOnly, enter as type, render as renderOnly } from "../rules/render";

/** Lets pending answers and their renders run. */
async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
}
async function render(el: Parameters<typeof renderOnly>[0]): Promise<HTMLElement> {
  const box = await renderOnly(el);
  await settle();
  return box;
}
async function click(el: HTMLElement): Promise<void> {
  await clickOnly(el);
  await settle();
}
async function press(el: HTMLElement, key: string): Promise<void> {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await settle();
}

afterEach(cleanup);

// The test document lays nothing out: the panel's scrolling body and its rows get the sizes they
// have on screen, so that the list draws its rows.
for (const [prop, cls, px] of [
  ["clientHeight", "rl-card-body", 420],
  ["clientWidth", "rl-card-body", 820],
  ["offsetHeight", "mv-xf-row", 58],
] as const) {
  const base = Object.getOwnPropertyDescriptor(Element.prototype, prop) ?? Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop);
  Object.defineProperty(HTMLElement.prototype, prop, {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains(cls) ? px : (base?.get?.call(this) ?? 0);
    },
  });
}

const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
const record = (over: Partial<TransferRecord>): TransferRecord => ({
  id: 1,
  mode: "move",
  target: { account_id: 1, folder_id: 101, local: true, path: "Statements" },
  state: "running",
  total: 60,
  done: 0,
  failed: 0,
  bytes_done: 0,
  created_at: NOW - 90_000,
  updated_at: NOW,
  route: "local",
  last_error: null,
  can_undo: false,
  origin: "user",
  ...over,
});
const ACCOUNTS = [{ account_id: 1, email: "ana@lab.example", display_name: "Ana", folders: [] }];

const rows = (box: HTMLElement) =>
  [...box.querySelectorAll<HTMLElement>("[data-transfer]")].map((r) => ({
    id: Number(r.dataset.transfer),
    title: r.querySelector(".mv-xf-title")?.textContent,
    state: r.querySelector(".mv-xf-state")?.textContent,
    counts: r.querySelector(".mv-xf-counts")?.textContent,
    buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
  }));

describe("transfers panel", () => {
  test("against a core without the commands: the empty text, nothing in progress, and no error", async () => {
    const f = fakeApi();
    const box = await render(createElement(TransfersPanel, { api: f.api, close: () => undefined }));
    expect(box.querySelector("[role=region]")?.getAttribute("aria-label")).toBe("Transfers");
    expect(box.textContent).toContain("Moves and copies between accounts and local folders appear here.");
    expect(box.querySelector(".mv-xf-summary")?.textContent).toBe("Nothing in progress");
    expect(box.querySelector(".rl-error")).toBeNull();
    expect(f.calls.map((c) => c.cmd).sort()).toEqual(["rules_picker_accounts", "transfers_list"]);
  });

  test("follows progress events to done, and puts an unknown transfer at the top", async () => {
    const f = fakeApi({ transfers_list: () => [record({ id: 5, state: "done", done: 60 })], rules_picker_accounts: () => ACCOUNTS });
    const box = await render(createElement(TransfersPanel, { api: f.api, now: () => NOW }));
    expect(rows(box).map((r) => r.id)).toEqual([5]);
    await act(async () => f.emit({ type: "transfer_progress", transfer: record({ id: 6, state: "queued" }) }));
    expect(box.querySelector(".mv-xf-summary")?.textContent).toBe("1 in progress");
    await act(async () => f.emit({ type: "transfer_progress", transfer: record({ id: 6, done: 25 }) }));
    expect(rows(box)[0]).toMatchObject({ id: 6, state: "Running", counts: "25/60 · 0 bytes", buttons: ["Cancel"] });
    await act(async () => f.emit({ type: "transfer_progress", transfer: record({ id: 6, state: "done", done: 60, bytes_done: 4_800_000, can_undo: true }) }));
    expect(rows(box)).toEqual([
      { id: 6, title: "Move 60 messages to Statements · on this computer (ana@lab.example)", state: "Done", counts: "60/60 · 4.8 MB", buttons: ["Undo"] },
      { id: 5, title: "Move 60 messages to Statements · on this computer (ana@lab.example)", state: "Done", counts: "60/60 · 0 bytes", buttons: [] },
    ]);
    expect(box.querySelector(".mv-xf-summary")?.textContent).toBe("Nothing in progress");
    expect(box.querySelector("[data-transfer='6'] .mv-xf-details")?.textContent).toBe("#6 · by you · saved on this computer · started 1 min ago");
    expect(box.querySelector<HTMLElement>("[data-transfer='6'] .rl-bar-fill")?.style.width).toBe("100%");
    // No Close without a close action from the host.
    expect([...box.querySelectorAll("button")].some((b) => b.textContent === "Close")).toBe(false);
  });

  test("an event that arrives while the list loads is not undone by the load's older answer", async () => {
    let answer!: (v: TransferRecord[]) => void;
    const f = fakeApi({ transfers_list: () => new Promise((r) => (answer = r)) });
    const box = await render(createElement(TransfersPanel, { api: f.api }));
    await act(async () => f.emit({ type: "transfer_progress", transfer: record({ id: 6, state: "done", done: 60 }) }));
    await act(async () => answer([record({ id: 6, state: "running", done: 25 }), record({ id: 5, state: "done", done: 60 })]));
    await settle();
    expect(rows(box).map((r) => [r.id, r.state, r.counts])).toEqual([
      [6, "Done", "60/60 · 0 bytes"],
      [5, "Done", "60/60 · 0 bytes"],
    ]);
  });

  test("a record sent short (no origin, route, bytes or times) is shown with what it has", async () => {
    const f = fakeApi({ transfers_list: () => [] });
    const box = await render(createElement(TransfersPanel, { api: f.api, now: () => NOW }));
    const short = { id: 3, mode: "move", state: "running", done: 1, total: 3, target: { account_id: null, folder_id: 9, local: true, path: "Kept" } };
    await act(async () => f.emit({ type: "transfer_progress", transfer: short }));
    expect(rows(box)).toEqual([{ id: 3, title: "Move 3 messages to Kept · Local Folders", state: "Running", counts: "1/3 · 0 bytes", buttons: ["Cancel"] }]);
    expect(box.querySelector(".mv-xf-details")?.textContent).toMatch(/^#3 · by you ·  · started /);
  });

  test("each button calls its command with the transfer's id and reloads; a failed one leaves the list", async () => {
    let list = [record({ id: 9, state: "partial", done: 23, total: 25, failed: 2, can_undo: true, last_error: "imap: connection closed mid-body" })];
    const f = fakeApi({ transfers_list: () => list, transfer_retry: () => ((list = [{ ...list[0], state: "running", last_error: null }]), null) });
    const box = await render(createElement(TransfersPanel, { api: f.api }));
    expect(box.querySelector(".rl-error")?.textContent).toBe("imap: connection closed mid-body");
    expect(rows(box)[0].counts).toBe("23/25 · 2 failed · 0 bytes");
    await click(button(box, "Undo"));
    expect(f.of("transfer_undo")).toEqual([{ id: 9 }]);
    expect(f.of("transfers_list")).toHaveLength(1);
    expect(rows(box)[0].buttons).toEqual(["Retry", "Undo"]);
    await click(button(box, "Retry"));
    expect(f.of("transfer_retry")).toEqual([{ id: 9 }]);
    expect(f.of("transfers_list")).toHaveLength(2);
    expect(rows(box)[0]).toMatchObject({ state: "Running", buttons: ["Cancel", "Undo"] });
    expect(box.querySelector(".rl-error")).toBeNull();
  });

  test("of 1,000 transfers only the rows around the visible part are drawn, each counted among all", async () => {
    const many = Array.from({ length: 1000 }, (_, i) => record({ id: 1000 - i, state: "done", done: 60 }));
    const f = fakeApi({ transfers_list: () => many });
    const box = await render(createElement(TransfersPanel, { api: f.api }));
    const drawn = [...box.querySelectorAll<HTMLElement>("[data-transfer]")];
    expect(drawn.length).toBeGreaterThan(5);
    expect(drawn.length).toBeLessThan(40);
    expect(drawn[0].getAttribute("aria-posinset")).toBe("1");
    expect(drawn.every((r) => r.getAttribute("aria-setsize") === "1000")).toBe(true);
    await act(async () => f.emit({ type: "transfer_progress", transfer: record({ id: 1001, state: "queued" }) }));
    expect(box.querySelector("[data-transfer]")?.getAttribute("data-transfer")).toBe("1001");
    expect(box.querySelector("[data-transfer]")?.getAttribute("aria-setsize")).toBe("1001");
  });
});

describe("new and rename dialog", () => {
  const loc = { account_id: 1, folder_id: 300, local: true, path: "Receipts" };

  test.each(["a/b", "  "])("the name %j is refused by the button and by Enter", async (name) => {
    const f = fakeApi({ folder_create: () => loc });
    const onDone = vi.fn();
    const box = await render(createElement(NewLocalFolderDialog, { api: f.api, accountId: 1, label: "ana@lab.example · On this computer", onDone, onCancel: () => undefined }));
    const input = box.querySelector<HTMLInputElement>("input[aria-label='Folder name']")!;
    expect(document.activeElement).toBe(input);
    await type(input, name);
    expect(button(box, "Create").disabled).toBe(true);
    await press(input, "Enter");
    await click(button(box, "Create"));
    expect(f.calls).toEqual([]);
    expect(onDone).not.toHaveBeenCalled();
  });

  test("Enter creates the folder with the request's account and ends with its location", async () => {
    const f = fakeApi({ folder_create: () => loc });
    const onDone = vi.fn();
    const box = await render(createElement(NewLocalFolderDialog, { api: f.api, accountId: null, label: "Local Folders", onDone, onCancel: () => undefined }));
    expect(box.querySelector("[role=dialog]")?.getAttribute("aria-label")).toBe("New local folder");
    expect(box.textContent).toContain("In Local Folders. Messages in local folders stay on this computer");
    await type(box.querySelector<HTMLInputElement>("input")!, "Receipts");
    await press(box.querySelector<HTMLInputElement>("input")!, "Enter");
    expect(f.of("folder_create")).toEqual([{ req: { account_id: null, parent_id: null, name: "Receipts", local: true } }]);
    expect(onDone).toHaveBeenCalledWith(loc);
  });

  test.each([
    ["create", undefined, "Create", "folder_create"],
    ["rename", loc, "Rename", "folder_rename"],
  ] as const)("a failed %s shows the failure's text under the field and stays open", async (_name, rename, label, cmd) => {
    const f = fakeApi();
    const onDone = vi.fn();
    const box = await render(createElement(NewLocalFolderDialog, { api: f.api, accountId: 1, label: "x", rename, onDone, onCancel: () => undefined }));
    await type(box.querySelector<HTMLInputElement>("input")!, "Receipts 2");
    await click(button(box, label));
    expect(box.querySelector(".rl-error")?.textContent).toBe(`Command ${cmd} not found`);
    expect(onDone).not.toHaveBeenCalled();
    expect(button(box, label).disabled).toBe(false);
  });

  test("rename starts from the folder's path and ends with the new one", async () => {
    const f = fakeApi({ folder_rename: () => null });
    const onDone = vi.fn();
    const box = await render(createElement(NewLocalFolderDialog, { api: f.api, accountId: 1, label: "ana@lab.example", rename: loc, onDone, onCancel: () => undefined }));
    expect(box.querySelector("[role=dialog]")?.getAttribute("aria-label")).toBe("Rename folder");
    expect(box.textContent).toContain("Rename the local folder.");
    const input = box.querySelector<HTMLInputElement>("input")!;
    expect(input.value).toBe("Receipts");
    await type(input, "Receipts 2026");
    await click(button(box, "Rename"));
    expect(f.of("folder_rename")).toEqual([{ folder: loc, name: "Receipts 2026" }]);
    expect(onDone).toHaveBeenCalledWith({ ...loc, path: "Receipts 2026" });
  });
});

describe("delete dialog", () => {
  const folder = { account_id: 1, folder_id: 102, local: true, path: "Tax 2025" };
  const preview = (p: object) => ({ folder, messages: 0, bytes: 0, only_copy: 0, subfolders: 0, ...p });

  test("Checking… with Delete disabled until the preview answers", async () => {
    let answer!: (v: unknown) => void;
    const f = fakeApi({ folder_delete_preview: () => new Promise((r) => (answer = r)) });
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone: () => undefined, onCancel: () => undefined }));
    expect(box.querySelector("[role=alertdialog]")?.getAttribute("aria-label")).toBe("Delete local folder");
    expect(box.querySelector("h2")?.textContent).toBe("Delete “Tax 2025”?");
    expect(box.textContent).toContain("Checking…");
    expect(button(box, "Delete").disabled).toBe(true);
    answer(preview({}));
    await settle();
    expect(box.textContent).toContain("The folder is empty.");
  });

  test("a failed preview shows its text with Delete disabled", async () => {
    const f = fakeApi();
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone: () => undefined, onCancel: () => undefined }));
    expect(box.querySelector(".rl-error")?.textContent).toBe("Command folder_delete_preview not found");
    expect(box.textContent).not.toContain("Checking…");
    expect(button(box, "Delete").disabled).toBe(true);
  });

  test("37 messages that exist only here need the tick; Delete then sends confirmed true", async () => {
    const f = fakeApi({ folder_delete_preview: () => preview({ messages: 37, only_copy: 37, bytes: 9_200_000 }), folder_delete: () => preview({}) });
    const onDone = vi.fn();
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone, onCancel: () => undefined }));
    expect(box.textContent).toContain("This is the only copy of these messages.");
    expect(box.querySelector(".mv-xf-facts")?.textContent).toBe("Messages37Size9.2 MB");
    const del = button(box, "Delete 37 messages");
    expect(del.disabled).toBe(true);
    const tick = box.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    expect(tick.parentElement?.textContent).toBe("I understand these 37 messages will be deleted permanently");
    await click(tick);
    expect(del.disabled).toBe(false);
    await click(del);
    expect(f.of("folder_delete")).toEqual([{ folder, confirmed: true }]);
    expect(onDone).toHaveBeenCalledOnce();
  });

  test.each([
    ["messages that also exist elsewhere", { messages: 12, bytes: 300_000 }, "12 messages here also exist elsewhere; only this folder's copies are deleted."],
    ["no messages and no subfolders", {}, "The folder is empty."],
  ])("%s: no tick, Delete sends confirmed false", async (_name, p, text) => {
    const f = fakeApi({ folder_delete_preview: () => preview(p), folder_delete: () => preview({}) });
    const onDone = vi.fn();
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone, onCancel: () => undefined }));
    expect(box.textContent).toContain(text);
    expect(box.querySelector("input[type=checkbox]")).toBeNull();
    await click(button(box, "Delete"));
    expect(f.of("folder_delete")).toEqual([{ folder, confirmed: false }]);
    expect(onDone).toHaveBeenCalledOnce();
  });

  test("subfolders alone are not an empty folder", async () => {
    const f = fakeApi({ folder_delete_preview: () => preview({ subfolders: 2 }) });
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone: () => undefined, onCancel: () => undefined }));
    expect(box.textContent).not.toContain("The folder is empty.");
    expect(box.querySelector(".mv-xf-facts")?.textContent).toBe("Subfolders2 (also deleted)");
  });

  test("a failed delete shows its message and stays open", async () => {
    const f = fakeApi({
      folder_delete_preview: () => preview({ messages: 12 }),
      folder_delete: () => Promise.reject({ kind: "policy", message: '"Tax 2025" holds the only copy of 12 message(s); confirm to delete them' }),
    });
    const onDone = vi.fn();
    const box = await render(createElement(DeleteLocalFolderDialog, { api: f.api, folder, onDone, onCancel: () => undefined }));
    await click(button(box, "Delete"));
    expect(box.querySelector(".rl-error")?.textContent).toBe('"Tax 2025" holds the only copy of 12 message(s); confirm to delete them');
    expect(onDone).not.toHaveBeenCalled();
  });
});
