import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { resetBackend, setBackend } from "../../src/backend/holder";
import type { Backend } from "../../src/backend/backend";
import type { Folder, MessageSummary } from "../../src/backend/types";
import { accountsState, archiveFolder, uiState } from "../../src/main/stores";
import { parseAddressText, parseMailto } from "../../src/mail/mailto";
import { composeOptions } from "../../src/mail/compose";
import { archiveTarget, changeFlags, countText, isPermanentDelete, moveRoute, type RowRef } from "../../src/mail/mailActions";
import { moveEntries } from "../../src/mail/MoveDialog";
import { autoScrollDelta, copyModifier } from "../../src/mail/drag";
import { selectionState } from "../../src/mail/selection";
import { handleWindowKey, titleText } from "../../src/reader/MessageWindow";
import { summary } from "./fakeMail";

describe("parseMailto", () => {
  test.each([
    [
      "the address part, a cc and a subject with %20",
      "mailto:alice@example.org?cc=bob@example.org&subject=Quarterly%20report",
      { mode: "new", to: ["alice@example.org"], cc: ["bob@example.org"], subject: "Quarterly report" },
    ],
    ["a + in an address is kept", "mailto:bill+ietf@example.org", { mode: "new", to: ["bill+ietf@example.org"] }],
    [
      "a + in to, cc and bcc values is kept",
      "mailto:?to=a+b@example.org&cc=c+d@example.org,%20e@example.org&bcc=f+g@example.org",
      { mode: "new", to: ["a+b@example.org"], cc: ["c+d@example.org", "e@example.org"], bcc: ["f+g@example.org"] },
    ],
    ["a + in a subject is a blank", "mailto:a@example.org?subject=two+words", { mode: "new", to: ["a@example.org"], subject: "two words" }],
    ["attach= and unknown keys are ignored", "mailto:a@example.org?attach=/etc/passwd&X-Priority=1", { mode: "new", to: ["a@example.org"] }],
    [
      "an encoded line break cuts a subject",
      "mailto:a@example.org?subject=Hello%0D%0ABcc:%20evil@example.org",
      { mode: "new", to: ["a@example.org"], subject: "Hello" },
    ],
    [
      "upper-case MAILTO:, to= appends, the body keeps its lines",
      "MAILTO:a@example.org?TO=b@example.org&body=line%201%0Aline+2",
      { mode: "new", to: ["a@example.org", "b@example.org"], body: "line 1\nline 2" },
    ],
    ["an empty address part", "mailto:?subject=hi", { mode: "new", to: [], subject: "hi" }],
    ["a piece that does not decode stays as it is", "mailto:a@example.org?subject=100%", { mode: "new", to: ["a@example.org"], subject: "100%" }],
    [
      "text after a second ? and after a second = is ignored",
      "mailto:a@example.org?subject=x=y?cc=b@example.org",
      { mode: "new", to: ["a@example.org"], subject: "x" },
    ],
    [
      "address lists are split, trimmed and empty entries dropped",
      "mailto:a@example.org,%20,b@example.org%20",
      { mode: "new", to: ["a@example.org", "b@example.org"] },
    ],
  ])("%s", (_name, link, expected) => {
    expect(parseMailto(link)).toEqual(expected);
  });

  test("address texts become names and addresses for the compose opener", () => {
    expect(parseAddressText(" Bob Smith <bob@example.org> ")).toEqual({ name: "Bob Smith", email: "bob@example.org" });
    expect(parseAddressText("<bob@example.org>")).toEqual({ name: null, email: "bob@example.org" });
    expect(parseAddressText("  bob@example.org ")).toEqual({ name: null, email: "bob@example.org" });
    expect(parseAddressText("   ")).toBeNull();
    expect(composeOptions({ ...parseMailto("mailto:?cc=Ann%20<ann@example.org>&subject=s"), to: [] })).toEqual({
      mode: "new",
      cc: [{ name: "Ann", email: "ann@example.org" }],
      subject: "s",
    });
  });
});

const folder = (id: number, account_id: number, kind: Folder["kind"] = "user", extra: Partial<Folder> = {}): Folder => ({
  id,
  account_id,
  parent_id: null,
  name: `F${id}`,
  kind,
  unread: 0,
  total: 0,
  ...extra,
});

// Account 1: 1 inbox, 2 trash, 3 user, 4 a local folder of the account; account 2: 21 inbox;
// Local Folders: 19.
const FOLDERS: Record<number, Folder[]> = {
  1: [folder(1, 1, "inbox"), folder(2, 1, "trash"), folder(3, 1), folder(4, 1, "user", { local: true })],
  2: [folder(21, 2, "inbox"), folder(22, 2, "trash")],
  0: [folder(19, 0, "user", { local: true })],
};
const folderOf = (a: number, f: number) => FOLDERS[a]?.find((x) => x.id === f);
const r = (account_id: number, folder_id: number, id = 1): RowRef => ({ account_id, folder_id, id });

describe("decisions", () => {
  test.each([
    ["same account's server folders", [r(1, 1), r(1, 3, 2)], folder(3, 1), "move", "direct"],
    ["all rows already there", [r(1, 3)], folder(3, 1), "move", "none"],
    ["no rows", [], folder(3, 1), "move", "none"],
    ["another account", [r(1, 1)], folder(21, 2, "inbox"), "move", "transfer"],
    ["rows of two accounts", [r(1, 1), r(2, 21)], folder(3, 1), "move", "transfer"],
    ["a local target of the account", [r(1, 1)], folder(4, 1, "user", { local: true }), "move", "transfer"],
    ["a Local Folders target", [r(1, 1)], folder(19, 0, "user", { local: true }), "move", "transfer"],
    ["a local source", [r(1, 4)], folder(3, 1), "move", "transfer"],
    ["a Local Folders source", [r(0, 19)], folder(3, 1), "move", "transfer"],
    ["a copy within the account", [r(1, 1)], folder(3, 1), "copy", "transfer"],
    ["a copy into the rows' own folder", [r(1, 3)], folder(3, 1), "copy", "transfer"],
  ] as const)("move route: %s", (_name, rows, target, mode, route) => {
    expect(moveRoute(rows, target, mode, folderOf)).toBe(route);
  });

  test.each([
    ["the inbox", [r(1, 1)], false, false],
    ["Shift", [r(1, 1)], true, true],
    ["the trash", [r(1, 2), r(2, 22)], false, true],
    ["Local Folders", [r(0, 19)], false, true],
    ["trash and inbox mixed", [r(1, 2), r(1, 1)], false, false],
    ["a local folder of an account is not Local Folders", [r(1, 4)], false, false],
  ] as const)("permanent delete: %s", (_name, rows, shift, permanent) => {
    expect(isPermanentDelete(rows, shift, folderOf)).toBe(permanent);
  });

  test("the archive folder: 'archive' in any case, at the top, not local, of the rows' one account", () => {
    accountsState.set({
      folders: {
        1: [folder(5, 1, "user", { name: "ARCHIVE", parent_id: 3 }), folder(6, 1, "user", { name: "Archive", local: true }), folder(7, 1, "user", { name: "aRcHiVe" })],
        2: [folder(8, 2, "user", { name: "Archives" }), folder(9, 2, "user", { name: "Archive", parent_id: 21 })],
      },
    });
    expect(archiveFolder(1)?.id).toBe(7);
    expect(archiveFolder(2)).toBeUndefined();
    expect(archiveTarget([r(1, 1), r(1, 3)])?.id).toBe(7);
    expect(archiveTarget([r(1, 1), r(2, 21)])).toBeNull();
    expect(archiveTarget([r(2, 21)])).toBeNull();
  });

  test("count texts", () => {
    expect(countText(1)).toBe("1 message");
    expect(countText(2)).toBe("2 messages");
    expect(countText(10000)).toBe(`${new Intl.NumberFormat().format(10000)} messages`);
  });

  test("move dialog entries: no calendars, contacts, tasks or outbox; depth, path, filter and order", () => {
    const list = [
      folder(1, 1, "inbox", { name: "Inbox" }),
      folder(2, 1, "outbox", { name: "Outbox" }),
      folder(3, 1, "calendar", { name: "Calendar" }),
      folder(4, 1, "user", { name: "projects" }),
      folder(5, 1, "user", { name: "Legal", parent_id: 4 }),
      folder(6, 1, "user", { name: "Archive" }),
    ];
    expect(moveEntries(list, "").map((e) => [e.path, e.depth])).toEqual([
      ["Archive", 0],
      ["Inbox", 0],
      ["projects", 0],
      ["projects / Legal", 1],
    ]);
    expect(moveEntries(list, " LEG").map((e) => e.folder.id)).toEqual([5]);
    expect(moveEntries(list, "cal")).toEqual([]);
  });
});

describe("drag rules", () => {
  test("the copy modifier is Alt on a Mac and Ctrl elsewhere", () => {
    expect(copyModifier({ ctrlKey: true, altKey: false }, false)).toBe(true);
    expect(copyModifier({ ctrlKey: false, altKey: true }, false)).toBe(false);
    expect(copyModifier({ ctrlKey: true, altKey: false }, true)).toBe(false);
    expect(copyModifier({ ctrlKey: false, altKey: true }, true)).toBe(true);
  });

  test.each([
    [50, 0],
    [104, 0],
    [105, 4.5],
    [136, 20],
    [140, 22],
    [141, 0],
    [0, -22],
    [10, -17],
    [35, -4.5],
    [36, 0],
    [-1, 0],
  ])("auto-scroll step for a pointer at %d in a region 0…140", (y, d) => {
    expect(autoScrollDelta(y, 0, 140)).toBeCloseTo(d);
  });
});

describe("flag changes", () => {
  const calls: { name: string; req: unknown }[] = [];
  let refuse = false;
  beforeEach(() => {
    calls.length = 0;
    refuse = false;
    const backend = new Proxy(
      {},
      {
        get(_t, prop: string) {
          if (prop === "kind") return "test";
          if (prop === "listen") return () => () => undefined;
          return (req: unknown) => {
            calls.push({ name: prop, req });
            return refuse ? Promise.reject({ kind: "server", message: "The server said no." }) : Promise.resolve(null);
          };
        },
      },
    ) as Backend;
    setBackend(backend);
  });
  afterEach(() => resetBackend());

  const select = (rows: MessageSummary[]) =>
    selectionState.set({ selected: new Set(rows.map((x) => x.key)), selRows: new Map(rows.map((x) => [x.key, x])) });

  test("one messages_set_flags per account, all sent at once, with the values shown before the answer", async () => {
    const rows = [summary(1), summary(2, { account_id: 2, key: "2:2" }), summary(3), summary(4, { account_id: 2, key: "2:4" })];
    select(rows);
    const done = changeFlags(rows, null, true);
    expect([...selectionState.get().selRows.values()].every((x) => x.flagged)).toBe(true);
    expect(calls).toEqual([
      { name: "messages_set_flags", req: { account_id: 1, ids: [1, 3], read: null, flagged: true } },
      { name: "messages_set_flags", req: { account_id: 2, ids: [2, 4], read: null, flagged: true } },
    ]);
    await done;
  });

  test("a refusal keeps the values shown and passes on the core's message unchanged", async () => {
    refuse = true;
    const rows = [summary(6, { read: false })];
    select(rows);
    await expect(changeFlags(rows, true, null)).rejects.toEqual({ kind: "server", message: "The server said no." });
    expect(selectionState.get().selRows.get("1:6")?.read).toBe(true);
  });
});

describe("message window", () => {
  test("title text", () => {
    expect(titleText("  Hello  ")).toBe("Hello");
    expect(titleText(" \t ")).toBe("(no subject)");
  });

  test("keys do nothing while a dialog is open or from a text field", () => {
    let closed = 0;
    const host = { close: () => closed++, setTitle: () => undefined };
    const key = (k: string, target: unknown = null) => ({ key: k, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, target: target as EventTarget | null });
    uiState.set({ dialog: "move" });
    expect(handleWindowKey(key("Escape"), host)).toBe(false);
    uiState.set({ dialog: null });
    const input = { closest: (sel: string) => (sel.includes("input") ? {} : null) };
    expect(handleWindowKey(key("Escape", input), host)).toBe(false);
    expect(closed).toBe(0);
    expect(handleWindowKey(key("Escape"), host)).toBe(true);
    expect(closed).toBe(1);
    expect(handleWindowKey(key("a"), host)).toBe(false);
  });
});
