import { describe, expect, test } from "vitest";
import { applyChange } from "../../../src/views/contacts/ContactEditor";
import {
  ContactPages,
  MAX_PAGES,
  PHONE_KINDS,
  blankForm,
  cleanForm,
  contactInitials,
  contactLetter,
  deleteInTurn,
  formError,
  formatBirthday,
  nextAddress,
  nextPhone,
  telHref,
} from "../../../src/views/contacts/model";
import type { PimContact } from "../../../src/pim/types";

const named = (display_name: string, extra: Partial<PimContact> = {}): PimContact => ({
  ...blankForm(),
  display_name,
  id: `1:${display_name}`,
  account_id: 1,
  folder_id: 1,
  folder_key: "1:1",
  contact_id: 1,
  rev: 1,
  ...extra,
});

describe("letters", () => {
  test.each([
    ["Émile Zola", "E"],
    ["Øystein", "O"],
    ["ßeta", "S"],
    ["łukasz", "L"],
    ["zoë", "Z"],
    ["42 Club", "#"],
    ["Светлана", "#"],
    ["  anna", "A"],
    ["", "#"],
  ])("%s is listed under %s", (name, letter) => {
    expect(contactLetter(named(name))).toBe(letter);
  });

  test("file-as comes before the display name, then the first address", () => {
    expect(contactLetter(named("Bob", { file_as: "Zimmer, Bob" }))).toBe("Z");
    expect(contactLetter(named("", { emails: ["xavier@example.com"] }))).toBe("X");
  });
});

/** A sorted book of names served in pages, with a log of the requests. */
function book(names: string[]) {
  const rows = names.map((n, i) => named(n, { id: `1:${i}` }));
  const calls: [number, number][] = [];
  const fetch = async (offset: number, limit: number) => {
    calls.push([offset, limit]);
    return { total: rows.length, items: rows.slice(offset, offset + limit) };
  };
  return { rows, calls, fetch };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the page cache", () => {
  test("250 contacts ask for page 0 first; row 150 asks for page 1", async () => {
    const b = book(Array.from({ length: 250 }, (_, i) => `Name ${String(i).padStart(3, "0")}`));
    const pages = new ContactPages(b.fetch);
    pages.reload();
    await settle();
    expect(b.calls).toEqual([[0, 100]]);
    expect(pages.total).toBe(250);
    pages.ensure(0, 40);
    await settle();
    expect(b.calls).toHaveLength(1);
    pages.ensure(138, 162);
    await settle();
    expect(b.calls).toEqual([
      [0, 100],
      [100, 100],
    ]);
    expect(pages.get(150)?.display_name).toBe("Name 150");
  });

  test("keeps the 30 pages used last", async () => {
    const b = book(Array.from({ length: 4000 }, (_, i) => `N${i}`));
    const pages = new ContactPages(b.fetch);
    pages.reload();
    await settle();
    for (let p = 1; p < 35; p++) {
      pages.get(0); // page 0 stays in use
      pages.ensure(p * 100, p * 100);
      await settle();
    }
    const cached = pages.cachedPages();
    expect(cached).toHaveLength(MAX_PAGES);
    expect(cached).toContain(0);
    expect(cached).not.toContain(1);
  });

  test("an answer for an older identity is dropped", async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    let first = true;
    const pages = new ContactPages(async (offset, limit) => {
      if (first) {
        first = false;
        await slow;
        return { total: 5, items: [named("Old")] };
      }
      return { total: 1, items: [named("New")].slice(offset, offset + limit) };
    });
    pages.reload();
    pages.reload();
    await settle();
    release();
    await settle();
    expect(pages.total).toBe(1);
    expect(pages.get(0)?.display_name).toBe("New");
  });

  test("a jump to a missing letter lands on the next one, or on the last row", async () => {
    const b = book(["Anna", "Bert", "Paul", "Rita", "Sam", "Tom"]);
    const pages = new ContactPages(async (o, l) => b.fetch(o, l));
    pages.reload();
    await settle();
    expect(await pages.findLetter("Q")).toBe(3);
    expect(await pages.findLetter("A")).toBe(0);
    expect(await pages.findLetter("Z")).toBe(5);
  });

  test("a jump fetches uncached rows one at a time", async () => {
    const b = book(Array.from({ length: 1000 }, (_, i) => String.fromCharCode(65 + Math.floor((i * 26) / 1000)) + i));
    const pages = new ContactPages(b.fetch);
    pages.reload();
    await settle();
    const row = await pages.findLetter("M");
    expect(contactLetter(b.rows[row])).toBe("M");
    expect(contactLetter(b.rows[row - 1])).toBe("L");
    const singles = b.calls.filter(([, limit]) => limit === 1);
    expect(singles.length).toBeGreaterThan(0);
    expect(singles.length).toBeLessThanOrEqual(11);
  });
});

describe("the editor's rules", () => {
  test("the display name follows the name until it is typed into", () => {
    let f = blankForm();
    f = applyChange(f, { first_name: "Ada" }, true);
    f = applyChange(f, { last_name: "Lovelace" }, true);
    expect(f.display_name).toBe("Ada Lovelace");
    f = applyChange(f, { company: "Engines Ltd" }, true);
    expect(f.display_name).toBe("Ada Lovelace");
    const typed = applyChange({ ...f, display_name: "Countess" }, { first_name: "Augusta" }, false);
    expect(typed.display_name).toBe("Countess");
    expect(applyChange(blankForm(), { company: "Engines Ltd" }, true).display_name).toBe("Engines Ltd");
  });

  test("Add phone takes the first kind not used, and another mobile when all are", () => {
    expect(nextPhone([]).kind).toBe("other");
    expect(nextPhone([{ kind: "other", number: "1" }]).kind).toBe("mobile");
    const all = PHONE_KINDS.map(([kind]) => ({ kind, number: "1" }));
    expect(nextPhone(all).kind).toBe("mobile");
    expect(nextAddress([{ ...nextAddress([]) }]).kind).toBe("home");
  });

  test("saving cleans the form and names what is wrong", () => {
    const f = cleanForm({
      ...blankForm(),
      first_name: "Ada",
      emails: [" ada@example.com ", "  "],
      phones: [{ kind: "mobile", number: "  " }],
      addresses: [{ kind: "work", street: " ", city: "", region: "", postal_code: "", country: "" }],
    });
    expect(f).toMatchObject({ display_name: "Ada", emails: ["ada@example.com"], phones: [], addresses: [] });
    expect(formError(f, "1:1")).toBeNull();
    expect(formError(cleanForm(blankForm()), "1:1")).toBe("Add a name or an email address.");
    for (const bad of ["ada@example", "a da@example.com", "ada@exa@mple.com", "@example.com"]) {
      expect(formError({ ...f, emails: [bad] }, "1:1")).toBe(`"${bad}" doesn't look like an email address.`);
    }
    expect(formError(f, null)).toBe("Choose an address book.");
  });

  test("initials, telephone links and a birthday without a year", () => {
    expect(contactInitials({ display_name: "Mary-Jane O'Neil", emails: [] })).toBe("MN");
    expect(contactInitials({ display_name: "", emails: [] })).toBe("?");
    expect(telHref("+1 (555) 010-99")).toBe("tel:+155501099");
    expect(formatBirthday("1604-03-05", "en-US")).toBe("March 5");
    expect(formatBirthday("1990-03-05", "en-US")).toBe("March 5, 1990");
  });
});

test("deleting stops at the first failure", async () => {
  const done: string[] = [];
  const result = await deleteInTurn(["a", "b", "c"], async (k) => {
    if (k === "b") throw new Error("refused");
    done.push(k);
  });
  expect(done).toEqual(["a"]);
  expect(result.deleted).toBe(1);
  expect((result.error as Error).message).toBe("refused");
});
