// Rule descriptions, sizes and folder names as the rules panels word them, and the status line.
import { describe, expect, test } from "vitest";
import { decimalSize, describeFolder, describeRule } from "../../../src/rules/describe";
import { statusBold } from "../../../src/rules/editorModel";
import type { Rule } from "../../../src/rules/types";

const rule = (r: Partial<Rule>): Rule => ({
  id: "r1",
  name: "x",
  enabled: true,
  mode: "auto",
  on_arrival: true,
  schedule: null,
  match: "all",
  conditions: [],
  exceptions: [],
  actions: [{ action: "flag" }],
  ...r,
});

describe("describing a rule", () => {
  test.each<[string, Partial<Rule>, string]>([
    ["no conditions, on demand", { on_arrival: false }, "When every message: flag it (run on demand only)"],
    [
      "any of two conditions",
      {
        match: "any",
        conditions: [
          { field: "subject", op: "contains", value: "invoice" },
          { field: "from", op: "is", value: "billing" },
        ],
        actions: [{ action: "move_to", folder: { store: "server", path: "INBOX" } }],
      },
      "When subject contains “invoice” or from is “billing”: move to Inbox",
    ],
    [
      "all conditions, exceptions joined by or, every action",
      {
        conditions: [
          { field: "any_recipient", op: "matches", value: "*@lab" },
          { field: "header", name: "List-Id", op: "starts_with", value: "dev" },
        ],
        exceptions: [{ field: "flagged" }, { field: "importance", level: "low" }],
        actions: [
          { action: "copy_to", folder: { store: "local", path: "Statements", account: "a@x.example" } },
          { action: "forward", to: ["b@x.example", "c@x.example"] },
          { action: "set_category", category: "Work" },
          { action: "auto_reply", subject: "Away", body: "", days: 7 },
          { action: "stop" },
        ],
      },
      "When to or cc matches (* ?) “*@lab” and header List-Id starts with “dev”, except if is flagged or importance is Low: " +
        "copy to Statements (on this computer, a@x.example), forward to b@x.example, c@x.example, set category “Work”, reply with “Away”, stop processing more rules",
    ],
    [
      "sizes, days, account and folder",
      {
        conditions: [
          { field: "size_over", bytes: 1500 },
          { field: "size_under", bytes: 12_500_000 },
          { field: "older_than_days", days: 30 },
          { field: "account", account: "a@x.example" },
          { field: "folder", folder: "Archive/2025" },
        ],
        actions: [{ action: "move_to", folder: { store: "account", path: "Projects", account: "s@y.example" } }, { action: "permanent_delete" }],
      },
      "When larger than 2 KB and smaller than 12.5 MB and older than 30 days and account is a@x.example and is in Archive/2025: move to s@y.example: Projects, delete it permanently",
    ],
  ])("%s", (_what, r, text) => {
    expect(describeRule(rule(r))).toBe(text);
  });

  test.each<[number, string]>([
    [999, "999 bytes"],
    [1500, "2 KB"],
    [999_499, "999 KB"],
    [12_500_000, "12.5 MB"],
    [5_000_000, "5.0 MB"],
    [1_910_000_000, "1.9 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(decimalSize(bytes)).toBe(text);
  });

  test("folders: the inbox by name, local folders with and without an account, another account's", () => {
    expect(
      [
        { store: "server", path: "INBOX" },
        { store: "server", path: "Archive/2025" },
        { store: "local", path: "Old projects" },
        { store: "local", path: "Statements", account: "a@x.example" },
        { store: "account", path: "Projects", account: "s@y.example" },
      ].map((f) => describeFolder(f as never)),
    ).toEqual(["Inbox", "Archive/2025", "Old projects (on this computer)", "Statements (on this computer, a@x.example)", "s@y.example: Projects"]);
  });
});

test.each<[string, string]>([
  [
    "3 rule(s) on server; 2 running locally because they target local folders or other accounts. Vacation reply is on: 1 auto-reply rule(s) won’t run while it is",
    "3 rule(s) on server; 2 running locally because they target local folders or other accounts",
  ],
  ["Rules running on server", "Rules running on server"],
  ["Vacation reply is on: said without the full stop before it", "Vacation reply is on: said without the full stop before it"],
])("the status %j is bold as %j", (message, bold) => {
  expect(statusBold(message)).toBe(bold);
});
