import { describe, expect, test } from "vitest";
import { PHONE_LIST_MAX, loadPhoneList, printNote } from "../../../src/views/contacts/ContactsPrint";
import { accountLabel, messageRows, pageCuts } from "../../../src/print/print";
import { blankForm } from "../../../src/views/contacts/model";
import type { Account, MessageContent } from "../../../src/backend/types";
import type { PimContact } from "../../../src/pim/types";

const contact = (i: number): PimContact => ({
  ...blankForm(),
  display_name: `Person ${i}`,
  id: `1:${i}`,
  account_id: 1,
  folder_id: 1,
  folder_key: "1:1",
  contact_id: i,
  rev: 1,
});

describe("the phone list", () => {
  test("25,000 contacts print the first 20,000, read in pages of 500", async () => {
    const calls: [number, number][] = [];
    const list = await loadPhoneList(["1:1"], null, async (args) => {
      calls.push([args.offset, args.limit]);
      const items = [];
      for (let i = args.offset; i < Math.min(25_000, args.offset + args.limit); i++) items.push(contact(i));
      return { total: 25_000, items };
    });
    expect(list).toHaveLength(PHONE_LIST_MAX);
    expect(calls).toHaveLength(40);
    expect(calls.every(([, limit]) => limit === 500)).toBe(true);
    expect(printNote("list", [], 25_000, false)).toBe("Name, company, email and phone for 20,000 contacts.");
  });

  test("a short book stops at its end", async () => {
    const calls: number[] = [];
    const list = await loadPhoneList([], "ann", async (args) => {
      calls.push(args.offset);
      return { total: 3, items: [contact(1), contact(2), contact(3)].slice(args.offset) };
    });
    expect(list).toHaveLength(3);
    expect(calls).toEqual([0]);
  });

  test.each([
    ["card", [], 10, false, "Select a contact first."],
    ["card", [contact(1)], 10, false, "Full details of Person 1."],
    ["card", [contact(1), contact(2)], 10, false, "Full details of 2 selected contacts."],
    ["list", [], 1, false, "Name, company, email and phone for 1 contact."],
    ["list", [], 1234, true, "Name, company, email and phone for 1,234 contacts matching the search."],
  ] as const)("note for %s with %j", (style, selected, n, searching, text) => {
    expect(printNote(style, [...selected], n, searching)).toBe(text);
  });
});

const account = (id: number, display_name: string): Account => ({ id, email: "me@example.com", display_name }) as Account;

test("account labels", () => {
  expect(accountLabel(account(0, "Local"))).toBe("Local Folders");
  expect(accountLabel(account(1, "Me"))).toBe("Me <me@example.com>");
  expect(accountLabel(account(2, ""))).toBe("me@example.com");
  expect(accountLabel(undefined)).toBe("");
});

describe("printed message header", () => {
  const msg = (extra: Partial<MessageContent> = {}): MessageContent =>
    ({
      summary: { from: { name: "Ann", email: "ann@example.com" }, subject: "Plans", date: Date.UTC(2026, 11, 15, 9, 5) },
      to: [{ name: null, email: "bob@example.com" }, { name: "Cy", email: "cy@example.com" }],
      cc: [],
      bcc: [],
      reply_to: [],
      html: "<p>x</p>",
      text: null,
      attachments: [],
      remote_content_blocked: false, remote_content_allowed: false,
      meeting: null,
      ...extra,
    }) as unknown as MessageContent;

  test("no Cc and no attachments: From, Sent, To and Subject only", () => {
    const rows = messageRows(msg(), "en-US");
    expect(rows.map(([k]) => k)).toEqual(["From:", "Sent:", "To:", "Subject:"]);
    expect(rows[0][1]).toBe("Ann <ann@example.com>");
    expect(rows[2][1]).toBe("bob@example.com; Cy <cy@example.com>");
    expect(rows[1][1]).toMatch(/^\w+day, December 15, 2026/);
  });

  test("inline pictures with a content id are not attachments", () => {
    const rows = messageRows(
      msg({
        cc: [{ name: null, email: "dee@example.com" }],
        attachments: [
          { id: 1, name: "logo.png", mime: "image/png", size: 2048, inline: true, content_id: "logo" },
          { id: 2, name: "report.pdf", mime: "application/pdf", size: 1_572_864, inline: false, content_id: null },
        ],
      }),
      "en-US",
    );
    expect(rows.map(([k]) => k)).toEqual(["From:", "Sent:", "To:", "Cc:", "Subject:", "Attachments:"]);
    expect(rows[5][1]).toBe("report.pdf (1.5 MB)");
  });
});

describe("slices of a long printed message", () => {
  // Lines 20 px tall every 25 px, from 10 px down.
  const lines = Array.from({ length: 40 }, (_, k) => ({ top: 10 + 25 * k, bottom: 30 + 25 * k }));
  test.each([
    ["a short message is one slice", lines.slice(0, 2), 80, 100, 100, [80]],
    ["cuts go above the line they would split", lines.slice(0, 10), 250, 100, 100, [85, 185, 250]],
    ["the first slice has less room (the header)", lines.slice(0, 10), 250, 50, 100, [35, 135, 235, 250]],
    ["a picture taller than a slice is cut through", [{ top: 0, bottom: 300 }], 300, 100, 100, [100, 200, 300]],
    ["a cut in a gap stays", [{ top: 0, bottom: 90 }, { top: 100, bottom: 190 }], 200, 100, 100, [100, 200]],
  ])("%s", (_name, boxes, total, first, room, cuts) => {
    expect(pageCuts(boxes, total, first, room)).toEqual(cuts);
  });
});
