import { readFileSync } from "node:fs";
import { afterEach, describe, expect, test, vi } from "vitest";
import { createDesktopBackend, COMMAND_ARGS } from "../../src/backend/desktopBackend";
import { folderLoc } from "../../src/backend/folderLoc";
import type { Folder } from "../../src/backend/types";
import { flush, installBridge } from "./support";

afterEach(() => vi.unstubAllGlobals());

const folder = (id: number, account_id: number, parent_id: number | null, name: string, local = false): Folder => ({
  id,
  account_id,
  parent_id,
  name,
  kind: "user",
  unread: 0,
  total: 0,
  local,
});

// The core's command names, as the ipc library prints them from command_name.
const CORE_COMMANDS = new Set(
  readFileSync(new URL("../fixtures/commands.txt", import.meta.url), "utf8").split("\n").filter(Boolean),
);

// Every method, the arguments a view passes, and the argument object the command receives.
const METHOD_TABLE: [string, unknown[], Record<string, unknown> | undefined][] = [
  ["account_add", [{ email: "a@b" }], { req: { email: "a@b" } }],
  ["account_list", [], {}],
  ["account_update", [{ id: 1 }], { req: { id: 1 } }],
  ["account_remove", [3], { account_id: 3 }],
  ["account_rebuild", [3], { account_id: 3 }],
  ["messages_page", [{ folder_id: 1 }, 7], { req: { folder_id: 1 }, request_id: 7 }],
  ["messages_page", [{ folder_id: 1 }], { req: { folder_id: 1 }, request_id: null }],
  ["unified_page", [{ view: "unread" }, 8], { req: { view: "unread" }, request_id: 8 }],
  ["message_get", [1, 42, 9], { account_id: 1, id: 42, request_id: 9 }],
  ["message_get", [1, 42], { account_id: 1, id: 42, request_id: null }],
  ["attachment_save", [1, 42, 2, "/home/u/x.pdf", 5], { account_id: 1, message_id: 42, attachment_id: 2, dest_path: "/home/u/x.pdf", request_id: 5 }],
  ["attachment_path", [1, 42, 2], { account_id: 1, message_id: 42, attachment_id: 2, request_id: null }],
  ["attachment_open", [1, 42, 2, true], { account_id: 1, message_id: 42, attachment_id: 2, confirmed: true }],
  ["attachment_open", [1, 42, 2], { account_id: 1, message_id: 42, attachment_id: 2, confirmed: null }],
  ["messages_set_flags", [{ ids: [1] }], { req: { ids: [1] } }],
  ["messages_move", [{ ids: [1] }], { req: { ids: [1] } }],
  ["messages_delete", [{ ids: [1] }], { req: { ids: [1] } }],
  ["messages_junk", [{ ids: [1] }], { req: { ids: [1] } }],
  ["remote_content_allow", [1, { sender: "@x.org", allow: true }], { account_id: 1, req: { sender: "@x.org", allow: true } }],
  ["search", [{ text: "q" }], { query: { text: "q" } }],
  ["request_cancel", [4], { request_id: 4 }],
  ["calendar_range", [{ start: 0 }, 3], { req: { start: 0 }, request_id: 3 }],
  ["event_create", [{ title: "t" }], { ev: { title: "t" } }],
  ["event_update", [{ title: "t" }], { ev: { title: "t" } }],
  ["event_delete", [1, 5], { account_id: 1, id: 5 }],
  ["occurrence_delete", [1, 5, 1000], { account_id: 1, id: 5, occurrence_start: 1000 }],
  ["meeting_respond", [{ r: 1 }], { req: { r: 1 } }],
  ["contacts_page", [{ q: 1 }], { req: { q: 1 }, request_id: null }],
  ["contact_create", [{ n: 1 }], { c: { n: 1 } }],
  ["contact_update", [{ n: 1 }], { c: { n: 1 } }],
  ["contact_delete", [1, 2], { account_id: 1, id: 2 }],
  ["import_file", ["/tmp/a.ics"], { path: "/tmp/a.ics" }],
  ["import_commit", [{ p: 1 }], { preview: { p: 1 } }],
  ["export_event", [1, 2], { account_id: 1, id: 2 }],
  ["export_contact", [1, 2], { account_id: 1, id: 2 }],
  ["export_events", [{ r: 1 }], { req: { r: 1 } }],
  ["export_contacts", [{ r: 1 }], { req: { r: 1 } }],
  ["pim_draft_save", [{ d: 1 }], { draft: { d: 1 } }],
  ["pim_draft_list", [], {}],
  ["pim_draft_delete", ["event:1"], { key: "event:1" }],
  ["sync_now", [null], { account_id: null }],
  ["sync_now", [2], { account_id: 2 }],
  ["sync_status", [], {}],
  ["settings_get", [], {}],
  ["settings_set", [{ theme: "dark" }], { s: { theme: "dark" } }],
  ["app_about", [], {}],
  ["licences_list", [], {}],
];

describe("desktop backend commands", () => {
  test("the ipc library's command list is the fixture's 63 names", () => {
    expect(CORE_COMMANDS.size).toBe(63);
  });

  test.each(METHOD_TABLE)("%s sends its command with the table's keys", async (method, args, body) => {
    const bridge = installBridge({ [method]: () => "result" });
    const backend = createDesktopBackend() as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    await expect(backend[method](...args)).resolves.toBe("result");
    expect(bridge.calls).toEqual([{ cmd: method, body, headers: undefined }]);
    expect(CORE_COMMANDS.has(method)).toBe(true);
  });

  test("every table method is covered above, and only folders_list and transfer merge", () => {
    const covered = new Set(METHOD_TABLE.map(([m]) => m));
    expect(new Set(Object.keys(COMMAND_ARGS))).toEqual(covered);
    for (const m of [...covered, "folders_list"]) expect(CORE_COMMANDS.has(m)).toBe(true);
    expect(CORE_COMMANDS.has("local_folders")).toBe(false);
    expect(CORE_COMMANDS.has("transfer")).toBe(false);
  });

  test("a rejection is normalised into an AppError", async () => {
    installBridge({
      messages_page: () => {
        throw "invalid args `req` for command `messages_page`: missing field `sort`";
      },
      message_get: () => {
        throw { kind: "cancelled", message: "cancelled" };
      },
    });
    const backend = createDesktopBackend();
    await expect(backend.messages_page({} as never)).rejects.toEqual({
      kind: "io",
      message: "invalid args `req` for command `messages_page`: missing field `sort`",
    });
    await expect(backend.message_get(1, 2, 3)).rejects.toEqual({ kind: "cancelled", message: "cancelled" });
    await expect(backend.sync_status()).rejects.toEqual({ kind: "io", message: "Command sync_status not found" });
  });
});

describe("folders_list with local folders", () => {
  const own = [folder(1, 1, null, "Inbox")];
  const localEntry = { folder: { folder_id: 18, account_id: 1 }, parent_id: null, name: "Kept", total: 25 };

  test("an account's folders are followed by its local folders", async () => {
    const bridge = installBridge({ folders_list: () => own, local_folders: () => [localEntry] });
    const list = await createDesktopBackend().folders_list(1);
    expect(list).toEqual([
      ...own,
      { id: 18, account_id: 1, parent_id: null, name: "Kept", kind: "user", unread: 0, total: 25, local: true },
    ]);
    expect(bridge.calls.map((c) => [c.cmd, c.body])).toEqual([
      ["folders_list", { account_id: 1 }],
      ["local_folders", { accountId: 1 }],
    ]);
  });

  test("folders_list(0) sends no folders_list and gives the local folders of no account", async () => {
    const entry = { folder: { folder_id: 19 }, parent_id: null, name: "Archive 2019", total: 1200 };
    const bridge = installBridge({ local_folders: () => [entry] });
    const list = await createDesktopBackend().folders_list(0);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["local_folders"]);
    expect(bridge.calls[0].body).toEqual({ accountId: null });
    expect(list).toEqual([
      { id: 19, account_id: 0, parent_id: null, name: "Archive 2019", kind: "user", unread: 0, total: 1200, local: true },
    ]);
  });

  test("a failing local_folders gives the account's folders alone", async () => {
    installBridge({ folders_list: () => own });
    await expect(createDesktopBackend().folders_list(1)).resolves.toEqual(own);
  });

  test("a failing folders_list fails the call", async () => {
    installBridge({
      folders_list: () => {
        throw { kind: "notfound", message: "account 9 not found" };
      },
      local_folders: () => [],
    });
    await expect(createDesktopBackend().folders_list(9)).rejects.toEqual({ kind: "notfound", message: "account 9 not found" });
  });
});

describe("FolderLoc", () => {
  const chain = [folder(8, 1, null, "Projects"), folder(9, 1, 8, "Helios"), folder(10, 1, 9, "2026"), folder(5, 1, null, "Junk")];
  test.each([
    ["a three-level chain", chain, 1, 10, { account_id: 1, folder_id: 10, local: false, path: "Projects/Helios/2026" }],
    ["a root folder", chain, 1, 8, { account_id: 1, folder_id: 8, local: false, path: "Projects" }],
    ["an unknown folder", chain, 1, 99, { account_id: 1, folder_id: 99, local: false, path: "" }],
    [
      "a local folder of the pseudo-account",
      [folder(19, 0, null, "Archive 2019", true), folder(20, 0, 19, "Legal", true)],
      0,
      20,
      { account_id: null, folder_id: 20, local: true, path: "Archive 2019/Legal" },
    ],
    [
      "a parent cycle ends the walk",
      [folder(1, 1, 2, "a"), folder(2, 1, 1, "b")],
      1,
      1,
      { account_id: 1, folder_id: 1, local: false, path: "b/a" },
    ],
  ])("%s", (_n, folders, account, id, expected) => {
    expect(folderLoc(folders as Folder[], account as number, id as number)).toEqual(expected);
  });
});

describe("transfer", () => {
  test("items become MsgRefs and the target a FolderLoc, from the folders last listed", async () => {
    const acct1 = [folder(8, 1, null, "Projects"), folder(9, 1, 8, "Helios")];
    const bridge = installBridge({
      folders_list: () => acct1,
      transfer: () => 17,
    });
    const backend = createDesktopBackend();
    await backend.folders_list(1);
    await backend.folders_list(0);
    const r = await backend.transfer({
      items: [{ account_id: 1, folder_id: 9, id: 100 }],
      target_account_id: 0,
      target_folder_id: 19,
      mode: "copy",
    });
    expect(r).toEqual({ transfer_id: 17 });
    expect(bridge.calls.at(-1)).toEqual({
      cmd: "transfer",
      body: {
        req: {
          sources: [{ folder: { account_id: 1, folder_id: 9, local: false, path: "Projects/Helios" }, id: 100, key: "" }],
          target: { account_id: null, folder_id: 19, local: false, path: "" },
          mode: "copy",
        },
      },
      headers: undefined,
    });
  });

  test("against the core the call fails with the framework's text", async () => {
    installBridge({});
    await expect(
      createDesktopBackend().transfer({ items: [], target_account_id: 1, target_folder_id: 2, mode: "move" }),
    ).rejects.toEqual({ kind: "io", message: "Command transfer not found" });
  });
});

describe("listen", () => {
  test.each([
    ["paused", "running"],
    ["partial", "failed"],
    ["queued", "queued"],
    ["running", "running"],
    ["done", "done"],
    ["failed", "failed"],
    ["cancelled", "cancelled"],
  ])("transfer://status maps %s to %s", async (state, expected) => {
    const bridge = installBridge();
    const got: unknown[] = [];
    createDesktopBackend().listen("transfer://status", (p) => got.push(p));
    await flush();
    expect(bridge.listening()).toEqual(["transfer://progress"]);
    bridge.emit("transfer://progress", {
      transfer: { id: 3, state, done: 4, total: 9, target: { account_id: 2, folder_id: 21 }, mode: "move", last_error: "x" },
    });
    expect(got).toEqual([
      { transfer_id: 3, state: expected, done: 4, total: 9, target_account_id: 2, target_folder_id: 21, mode: "move", error: "x" },
    ]);
  });

  test("a missing target account is reported as 0", async () => {
    const bridge = installBridge();
    const got: { target_account_id: number }[] = [];
    createDesktopBackend().listen("transfer://status", (p) => got.push(p as { target_account_id: number }));
    await flush();
    bridge.emit("transfer://progress", {
      transfer: { id: 1, state: "done", done: 1, total: 1, target: { folder_id: 19 }, mode: "copy", last_error: null },
    });
    expect(got[0].target_account_id).toBe(0);
  });

  test("other events pass their payload unchanged", async () => {
    const bridge = installBridge();
    const got: unknown[] = [];
    createDesktopBackend().listen("mail://new", (p) => got.push(p));
    await flush();
    bridge.emit("mail://new", { account_id: 1, folder_id: 1 });
    expect(got).toEqual([{ account_id: 1, folder_id: 1 }]);
  });

  test("unsubscribing before the subscription completes leaves no handler", async () => {
    const bridge = installBridge();
    bridge.hold();
    const got: unknown[] = [];
    const off = createDesktopBackend().listen("folder://changed", (p) => got.push(p));
    off();
    bridge.release();
    await flush();
    await flush();
    expect(bridge.listening()).toEqual([]);
    expect(bridge.callbackCount()).toBe(0);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
    bridge.emit("folder://changed", {});
    expect(got).toEqual([]);
  });

  test("unsubscribing afterwards undoes it directly", async () => {
    const bridge = installBridge();
    const off = createDesktopBackend().listen("folder://changed", () => {});
    await flush();
    expect(bridge.listening()).toEqual(["folder://changed"]);
    off();
    await flush();
    expect(bridge.listening()).toEqual([]);
    expect(bridge.calls.at(-1)).toEqual({
      cmd: "plugin:event|unlisten",
      body: { event: "folder://changed", eventId: 1 },
      headers: undefined,
    });
  });
});
