// The transfers panel's texts and the local-folder rules, as tables of cases.
import { describe, expect, test } from "vitest";
import {
  ageText,
  applyProgress,
  barPercent,
  deleteBody,
  deleteButtonText,
  elsewhereText,
  folderNameOk,
  inProgressText,
  progressText,
  targetLabel,
  transferActions,
  transferDetails,
  transferTitle,
} from "../../../src/rules/transfers/format";
import type { TransferRecord } from "../../../src/rules/transfers/model";

const ACCOUNTS = [
  { account_id: 1, email: "ana@lab.example" },
  { account_id: 3, email: "ben@other.example" },
];

const record = (over: Partial<TransferRecord> = {}): TransferRecord => ({
  id: 7,
  mode: "move",
  target: { account_id: 1, folder_id: 2, local: false, path: "Bills" },
  state: "running",
  total: 10,
  done: 0,
  failed: 0,
  bytes_done: 0,
  created_at: 0,
  updated_at: 0,
  route: "imap-append",
  last_error: null,
  can_undo: false,
  origin: "user",
  ...over,
});

describe("transfer titles and target labels", () => {
  test.each([
    ["one message moved", { mode: "move", total: 1 }, "Move 1 message to Bills · ana@lab.example"],
    ["a large copy, grouped in en-US", { mode: "copy", total: 12_480 }, "Copy 12,480 messages to Bills · ana@lab.example"],
    ["nothing to move", { mode: "move", total: 0 }, "Move 0 messages to Bills · ana@lab.example"],
  ] as const)("%s", (_name, t, want) => {
    expect(transferTitle(t, targetLabel(record().target, ACCOUNTS), "en-US")).toBe(want);
  });

  test.each([
    ["Local Folders", { account_id: null, folder_id: 201, local: true, path: "Old projects" }, "Old projects · Local Folders"],
    ["local under a known account", { account_id: 1, folder_id: 101, local: true, path: "Statements" }, "Statements · on this computer (ana@lab.example)"],
    ["local under an unknown account", { account_id: 9, folder_id: 5, local: true, path: "Kept" }, "Kept · on this computer"],
    ["the inbox of a known account", { account_id: 3, folder_id: 1, local: false, path: "INBOX" }, "Inbox · ben@other.example"],
    ["a nested server folder", { account_id: 1, folder_id: 5, local: false, path: "Archive/2025" }, "Archive/2025 · ana@lab.example"],
    ["a server folder of an unknown account", { account_id: 9, folder_id: 4, local: false, path: "Archive" }, "Archive"],
  ] as const)("%s", (_name, loc, want) => {
    expect(targetLabel(loc, ACCOUNTS)).toBe(want);
  });
});

describe("progress, details and age", () => {
  test.each([
    ["some failed", { total: 25, done: 23, failed: 2, bytes_done: 5_100_000 }, "23/25 · 2 failed · 5.1 MB", 100],
    ["none failed", { total: 40_000, done: 12_480, failed: 0, bytes_done: 1_910_000_000 }, "12,480/40,000 · 1.9 GB", 31.2],
    ["all failed", { total: 3, done: 0, failed: 3, bytes_done: 0 }, "0/3 · 3 failed · 0 bytes", 100],
    ["an empty transfer", { total: 0, done: 0, failed: 0, bytes_done: 999 }, "0/0 · 999 bytes", 0],
  ] as const)("%s", (_name, t, text, bar) => {
    expect(progressText(t, "en-US")).toBe(text);
    expect(barPercent(t)).toBeCloseTo(bar, 5);
  });

  const NOW = Date.UTC(2026, 11, 15, 12, 0, 0);
  test.each([
    ["30 seconds", 30_000, "just now"],
    ["90 seconds", 90_000, "1 min ago"],
    ["59 min 59 s", 3_599_000, "59 min ago"],
    ["one hour", 3_600_000, "1 h ago"],
    ["23 h 59 min", 86_340_000, "23 h ago"],
  ])("started %s ago", (_name, age, want) => {
    expect(ageText(NOW - age, NOW)).toBe(want);
  });

  test("a transfer started 25 hours ago shows its local date", () => {
    const at = NOW - 25 * 3_600_000;
    expect(ageText(at, NOW, "en-US")).toBe(new Date(at).toLocaleDateString("en-US"));
    expect(ageText(at, NOW, "en-US")).not.toMatch(/ago/);
  });

  test.each([
    ["by you", record({ origin: "user", route: "imap-append", created_at: 0 }), "#7 · by you · uploaded over IMAP · started 1 min ago"],
    ["a rule's", record({ origin: "rule:bank", route: "local" }), "#7 · by rule bank · saved on this computer · started 1 min ago"],
    ["an undo", record({ origin: "undo:40", route: "local-move" }), "#7 · undo of #40 · moved on this computer · started 1 min ago"],
    ["an unknown route shown as it is", record({ route: "carrier-pigeon" }), "#7 · by you · carrier-pigeon · started 1 min ago"],
  ])("details of %s", (_name, t, want) => {
    expect(transferDetails(t, 90_000)).toBe(want);
  });
});

describe("what the panel offers", () => {
  test.each([
    ["queued", false, ["cancel"]],
    ["running", false, ["cancel"]],
    ["done", true, ["undo"]],
    ["done", false, []],
    ["partial", true, ["retry", "undo"]],
    ["failed", false, ["retry"]],
    ["cancelled", false, ["retry"]],
  ] as const)("%s (undo %s)", (state, can_undo, want) => {
    expect(transferActions({ state, can_undo })).toEqual(want);
  });

  test("the header counts running and queued transfers only", () => {
    expect(inProgressText([])).toBe("Nothing in progress");
    expect(inProgressText([{ state: "done" }, { state: "failed" }])).toBe("Nothing in progress");
    expect(inProgressText([{ state: "running" }, { state: "queued" }, { state: "partial" }])).toBe("2 in progress");
  });

  test("a progress event replaces its transfer in place; an unknown one goes to the top", () => {
    const list = [record({ id: 2 }), record({ id: 1 })];
    const updated = applyProgress(list, record({ id: 1, state: "done", done: 10 }));
    expect(updated.map((t) => [t.id, t.state])).toEqual([
      [2, "running"],
      [1, "done"],
    ]);
    expect(applyProgress(updated, record({ id: 3 })).map((t) => t.id)).toEqual([3, 2, 1]);
    expect(list[1].state).toBe("running");
  });
});

describe("local folders", () => {
  test.each([
    ["a/b", false],
    ["  ", false],
    ["", false],
    ["/", false],
    ["Tax 2025", true],
    ["  padded  ", true],
  ])("the name %j may be used: %s", (name, ok) => {
    expect(folderNameOk(name)).toBe(ok);
  });

  const folder = { account_id: 1, folder_id: 102, local: true, path: "Tax 2025" };
  test.each([
    ["only copies", { messages: 37, only_copy: 37, subfolders: 0 }, "only-copy", "Delete 37 messages"],
    ["some only copies", { messages: 40, only_copy: 3, subfolders: 0 }, "only-copy", "Delete 40 messages"],
    ["copies that exist elsewhere", { messages: 12, only_copy: 0, subfolders: 0 }, "elsewhere", "Delete"],
    ["only subfolders", { messages: 0, only_copy: 0, subfolders: 2 }, "subfolders-only", "Delete"],
    ["nothing at all", { messages: 0, only_copy: 0, subfolders: 0 }, "empty", "Delete"],
  ] as const)("a preview with %s", (_name, p, kind, button) => {
    const preview = { folder, bytes: 0, ...p };
    expect(deleteBody(preview).kind).toBe(kind);
    expect(deleteButtonText(preview, "en-US")).toBe(button);
  });

  test("the text for messages that also exist elsewhere", () => {
    expect(elsewhereText(1_200, "en-US")).toBe("1,200 messages here also exist elsewhere; only this folder's copies are deleted.");
    expect(elsewhereText(1)).toBe("1 message here also exists elsewhere; only this folder's copy is deleted.");
  });
});
