import { describe, expect, test } from "vitest";
import { AVATAR_COLOURS, avatarColour, avatarInitials, encodePhotoAddress, photoFailedRecently, photoUrl, recordPhotoFailure } from "../../src/reader/avatar";
import { parseMessageHash } from "../../src/reader/messageWindow";
import { isProgramTempPath, safeFileName, uniqueFileNames } from "../../src/reader/attachments";

describe("avatar", () => {
  test.each([
    ["a two-word name", "Ada Lovelace", "ada@example.org", "AL"],
    ["an address whose local part is two words joined by an underscore", null, "john_smith@example.org", "JS"],
    ["a one-word name of three letters", "bob", "bob@example.org", "BO"],
    ["code points outside the BMP stay whole", "𝒜𝒷𝒸", "x@example.org", "𝒜𝒷"],
    ["two words starting outside the BMP", "😀 smile", "x@example.org", "😀S"],
  ])("%s", (_what, name, email, initials) => {
    expect(avatarInitials(name, email)).toBe(initials);
  });

  test("the colour is entry h mod 12 of the 31-hash over UTF-16 units", () => {
    // "a": h = 97 -> 97 % 12 = 1; "": h = 0.
    expect(avatarColour("a")).toBe(AVATAR_COLOURS[1]);
    expect(avatarColour("")).toBe(AVATAR_COLOURS[0]);
    // A long address wraps around 2^32.
    let h = 0;
    const long = "someone.with.a.very.long.address@example.org";
    for (const c of long) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32;
    expect(avatarColour(long)).toBe(AVATAR_COLOURS[h % 12]);
  });

  test("photo addresses are lower-cased and percent-encoded byte by byte", () => {
    expect(encodePhotoAddress("  Ann.Lee+x@Example.ORG ")).toBe("ann.lee+x@example.org");
    expect(encodePhotoAddress("jö/e@x.org")).toBe("j%C3%B6%2Fe@x.org");
    expect(photoUrl("a@b.org", "X11; Linux")).toBe("morvane://localhost/person/a@b.org");
    expect(photoUrl("a@b.org", "Windows NT")).toBe("http://morvane.localhost/person/a@b.org");
  });

  test("a failed photo is not asked for again for ten minutes", () => {
    recordPhotoFailure("Fail@x.org", 1000);
    expect(photoFailedRecently("fail@x.org", 1000 + 599_999)).toBe(true);
    expect(photoFailedRecently("fail@x.org", 1000 + 600_000)).toBe(false);
    expect(photoFailedRecently("fail@x.org", 1000)).toBe(false);
  });
});

describe("parseMessageHash", () => {
  test.each([
    ["#account=1&id=12", { account: 1, id: 12 }],
    ["account=3&id=0", { account: 3, id: 0 }],
    ["#account=1&id=12x", null],
    ["#account=-1&id=2", null],
    ["#id=2", null],
    ["#account=1&id=", null],
    ["#account=1&id=99999999999999999999", null],
  ])("%s", (hash, result) => {
    expect(parseMessageHash(hash)).toEqual(result);
  });
});

describe("file names for saving", () => {
  test.each([
    ["../../etc/passwd", "._._etc_passwd"],
    ["a\\b/c.txt", "a_b_c.txt"],
    ["bad\u0000\u001fname\u007f.pdf", "badname.pdf"],
    ["..", "attachment"],
    ["", "attachment"],
    ["report..final.pdf", "report.final.pdf"],
  ])("%j", (name, safe) => {
    expect(safeFileName(name)).toBe(safe);
  });
  test("duplicates become unique", () => {
    expect(uniqueFileNames(["a.txt", "A.txt", "a.txt", "b", "b"])).toEqual(["a.txt", "A (2).txt", "a (3).txt", "b", "b (2)"]);
  });
  test.each([
    ["/tmp/morvane-opened-1000/x/report.pdf", true],
    ["/run/user/1000/morvane/a.pdf", true],
    ["/home/u/.local/share/morvane/cache/blob", false],
    ["/tmp/morvane-x/../../etc/passwd", false],
    ["/tmp/other/a.pdf", false],
    ["relative/morvane/a", false],
  ])("drag path %s", (path, ok) => {
    expect(isProgramTempPath(path)).toBe(ok);
  });
});
