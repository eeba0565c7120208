// The address functions of the front-end: the e-mail syntax test, the display form, the parser
// of typed and pasted lists, and de-duplication.
import { describe, expect, test } from "vitest";
import { chipLabel, dedupeAddrs, endsAnAddress, formatAddress, isValidEmail, parseAddressList } from "../../src/compose/addresses";

describe("isValidEmail", () => {
  test.each([
    ["a@b.co", true],
    ["  first.last+tag@mail.example.org  ", true],
    ["o'brien@example.ie", true],
    ["jörg@bücher.example", true],
    ["a@b", false],
    ["a@b.", false],
    ["@b.co", false],
    ["a@.co", false],
    ["a@mail.b.co", true],
    ["a b@c.de", false],
    ["a@b@c.de", false],
    ["<a@b.co>", false],
    ["a,b@c.de", false],
    ["a;b@c.de", false],
    ['"a"@b.co', false],
    ["a@[1.2.3.4]", false],
    ["a:b@c.de", false],
    ["", false],
  ])("%j → %s", (text, ok) => {
    expect(isValidEmail(text)).toBe(ok);
  });
});

describe("formatAddress", () => {
  test.each([
    [{ name: null, email: "a@b.co" }, "a@b.co"],
    [{ name: "", email: "a@b.co" }, "a@b.co"],
    [{ name: "a@b.co", email: "a@b.co" }, "a@b.co"],
    [{ name: "Ann Lee", email: "ann@b.co" }, "Ann Lee <ann@b.co>"],
    [{ name: "Lee, Ann", email: "ann@b.co" }, '"Lee, Ann" <ann@b.co>'],
    [{ name: 'Ann "the boss" Lee', email: "ann@b.co" }, '"Ann \\"the boss\\" Lee" <ann@b.co>'],
    [{ name: "C:\\dir (IT)", email: "it@b.co" }, '"C:\\\\dir (IT)" <it@b.co>'],
  ])("%j", (addr, shown) => {
    expect(formatAddress(addr)).toBe(shown);
  });

  test("a quoted form parses back to the same address", () => {
    for (const name of ["Lee, Ann", 'Ann "the boss" Lee', "C:\\dir; (IT) <x>"]) {
      const addr = { name, email: "ann@b.co" };
      expect(parseAddressList(formatAddress(addr))).toEqual({ addrs: [addr], rest: "" });
    }
  });

  test("the chip label is the trimmed name, else the e-mail", () => {
    expect(chipLabel({ name: "  Ann ", email: "a@b.co" })).toBe("Ann");
    expect(chipLabel({ name: "   ", email: "a@b.co" })).toBe("a@b.co");
  });
});

describe("parseAddressList", () => {
  test.each([
    ["ann@b.co,", [{ name: null, email: "ann@b.co" }], ""],
    ['"Lee, Ann" <ann@b.co>; bob@', [{ name: "Lee, Ann", email: "ann@b.co" }], "bob@"],
    ["Ann Lee <ann@b.co>", [{ name: "Ann Lee", email: "ann@b.co" }], ""],
    ["<ann@b.co>", [{ name: null, email: "ann@b.co" }], ""],
    ["mailto:ann@b.co", [{ name: null, email: "ann@b.co" }], ""],
    ["MAILTO:Ann+news@b.co", [{ name: null, email: "Ann+news@b.co" }], ""],
    ["a@b.co\nc@d.co;;  ,e@f.co", [{ name: null, email: "a@b.co" }, { name: null, email: "c@d.co" }, { name: null, email: "e@f.co" }], ""],
    ["x <a, b@c.de>", [], "x <a, b@c.de>"],
    ["not an address, also bad; c@d.co", [{ name: null, email: "c@d.co" }], "not an address, also bad"],
    ["Ann <ann@b>", [], "Ann <ann@b>"],
    ['"Ann \\"A\\" Lee" <ann@b.co>', [{ name: 'Ann "A" Lee', email: "ann@b.co" }], ""],
    ["", [], ""],
  ])("%j", (text, addrs, rest) => {
    expect(parseAddressList(text)).toEqual({ addrs, rest });
  });

  test("every character of an address is kept literally", () => {
    const email = "first.o'neil+tag%x=y&z~!#$^*{|}?@sub.example.org";
    expect(parseAddressList(`${email}, Ann <${email}>`).addrs).toEqual([
      { name: null, email },
      { name: "Ann", email },
    ]);
  });
});

describe("dedupeAddrs", () => {
  test("keeps the first of each e-mail, ignoring case and blanks, and leaves out excluded and empty ones", () => {
    const list = [
      { name: "Ann", email: "Ann@B.co" },
      { name: null, email: " ann@b.co " },
      { name: null, email: "  " },
      { name: "Me", email: "me@x.org" },
      { name: "Bob", email: "bob@b.co" },
    ];
    expect(dedupeAddrs(list, [{ name: null, email: "ME@x.org" }])).toEqual([
      { name: "Ann", email: "Ann@B.co" },
      { name: "Bob", email: "bob@b.co" },
    ]);
  });
});

describe("endsAnAddress", () => {
  test.each([
    ["ann@b.co,", true],
    ["a;", true],
    ["a\nb", true],
    ['"Lee,', false],
    ['"Lee, Ann" <ann@b.co>', false],
    ['"Lee, Ann" <ann@b.co>;', true],
    ["<a,b", false],
    ["plain text", false],
  ])("%j → %s", (text, ends) => {
    expect(endsAnAddress(text)).toBe(ends);
  });
});
