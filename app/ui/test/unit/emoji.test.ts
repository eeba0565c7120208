import { existsSync, readFileSync } from "node:fs";
import { afterEach, describe, expect, test, vi } from "vitest";
import {
  emojiBaseUrl,
  emojiImageUrl,
  emojiSetVersion,
  emojiStemOf,
  emojiStems,
  emojifyText,
  segmentEmoji,
  textDefaultEmoji,
} from "../../src/emoji/emoji";
import { renderDataFile } from "../../scripts/gen-emoji.mjs";

const BASE = "morvane://localhost/emoji/";
const img = (alt: string, stem: string) =>
  `<img class="emoji" draggable="false" alt="${alt}" src="${BASE}${stem}.svg?v=df8998137c06" style="width:1.2em;height:1.2em;min-width:0;max-width:none;vertical-align:-0.2em;display:inline;margin:0 .05em;padding:0;border:0;float:none">`;

describe("stems", () => {
  test.each([
    ["U+263A alone stays text", "\u263a", null],
    ["U+263A with U+FE0F", "\u263a\ufe0f", "263a"],
    ["U+263A with U+FE0E", "\u263a\ufe0e", null],
    ["keycap one with U+FE0F", "1\ufe0f\u20e3", "0031_20e3"],
    ["keycap one without U+FE0F", "1\u20e3", "0031_20e3"],
    ["a digit with U+FE0F only", "1\ufe0f", null],
    ["the ZWJ family", "\u{1f468}\u200d\u{1f469}\u200d\u{1f466}", "1f468_200d_1f469_200d_1f466"],
    ["a lone regional indicator", "\u{1f1e9}", null],
    ["a lone skin-tone modifier", "\u{1f3fd}", "1f3fd"],
    ["thumbs up with a skin tone", "\u{1f44d}\u{1f3fd}", "1f44d_1f3fd"],
    ["an emoji sequence the set lacks", "\u{1f600}\u{1f3fd}", null],
    ["U+FE0F alone", "\ufe0f", null],
    ["an empty cluster", "", null],
    ["the copyright sign alone (text default)", "\u00a9", null],
    ["the copyright sign as emoji", "\u00a9\ufe0f", "00a9"],
  ])("%s", (_what, cluster, stem) => {
    expect(emojiStemOf(cluster)).toBe(stem);
  });

  test("the stem list has the set's form and sits in ascending text order", () => {
    const list = [...emojiStems];
    expect(list).toEqual([...list].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    for (const s of list) expect(s).toMatch(/^[0-9a-f]{4,6}(?:_[0-9a-f]{4,6})*$/);
    expect(list.some((s) => s.split("_").includes("fe0f"))).toBe(false);
  });

  test("the committed data file is what the generator makes from the npm data set", async () => {
    expect(readFileSync(new URL("../../src/emoji/data.generated.ts", import.meta.url), "utf8")).toBe(await renderDataFile());
  });

  test("text-default emoji agree with Unicode's emoji data (Debian unicode-data)", () => {
    const file = "/usr/share/unicode/emoji/emoji-data.txt";
    if (!existsSync(file)) return;
    const emoji = new Set<number>();
    const presentation = new Set<number>();
    for (const line of readFileSync(file, "utf8").split("\n")) {
      const m = /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*(Emoji|Emoji_Presentation)\s*#/.exec(line);
      if (!m) continue;
      const to = parseInt(m[2] ?? m[1], 16);
      for (let cp = parseInt(m[1], 16); cp <= to; cp++) (m[3] === "Emoji" ? emoji : presentation).add(cp);
    }
    const expected = [...emoji].filter((cp) => !presentation.has(cp) && !/[#*0-9]/.test(String.fromCodePoint(cp)));
    expect([...textDefaultEmoji].sort((a, b) => a - b)).toEqual(expected.sort((a, b) => a - b));
  });

  test("the emoji pack, when there is one, holds exactly the front-end's stems", () => {
    const path = process.env.MORVANE_EMOJI_PACK;
    if (!path || !existsSync(path)) return;
    const bytes = readFileSync(path);
    expect(bytes.subarray(0, 8).toString("latin1")).toBe("MEMOJI2\n");
    const n = bytes.readUInt32LE(8);
    const index = JSON.parse(bytes.subarray(12, 12 + n).toString("utf8"));
    const files = Array.isArray(index) ? index[1] : index.files;
    expect(Object.keys(files).sort()).toEqual([...emojiStems].sort());
  });
});

describe("segmentation", () => {
  test.each([
    ["empty", "", [""]],
    ["plain", "hello", ["hello"]],
    ["text default alone", "I \u263a you", ["I \u263a you"]],
    [
      "runs around emoji",
      "a\u{1f600}b\u263a\ufe0fc",
      ["a", { emoji: "\u{1f600}", stem: "1f600" }, "b", { emoji: "\u263a\ufe0f", stem: "263a" }, "c"],
    ],
    [
      "the family is one part",
      "\u{1f468}\u200d\u{1f469}\u200d\u{1f466}!",
      [{ emoji: "\u{1f468}\u200d\u{1f469}\u200d\u{1f466}", stem: "1f468_200d_1f469_200d_1f466" }, "!"],
    ],
    ["lone regional indicator stays in the run", "x\u{1f1e9}y", ["x\u{1f1e9}y"]],
    ["only emoji", "\u{1f600}", [{ emoji: "\u{1f600}", stem: "1f600" }]],
  ])("%s", (_what, text, parts) => {
    expect(segmentEmoji(text)).toEqual(parts);
  });
});

describe("image markup", () => {
  test("emojifyText writes the image element with escaped values, in the attribute order", () => {
    expect(emojifyText("Hi \u{1f600} & <b>", BASE)).toBe(`Hi ${img("\u{1f600}", "1f600")} & <b>`);
    expect(emojifyText("no emoji \u263a", BASE)).toBe("no emoji \u263a");
    const quoted = emojifyText("\u{1f600}", `x"'<>&/`);
    expect(quoted).toContain(`src="x&quot;&#39;&lt;&gt;&amp;/1f600.svg?v=${emojiSetVersion}"`);
  });
  test("image URLs carry the set version", () => {
    expect(emojiImageUrl("1f600", "http://morvane.localhost/emoji/")).toBe(
      "http://morvane.localhost/emoji/1f600.svg?v=df8998137c06",
    );
  });
});

describe("emoji base", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  test.each([
    ["no bridge", undefined, "Mozilla/5.0 (X11; Linux x86_64)", null],
    ["desktop on Linux", {}, "Mozilla/5.0 (X11; Linux x86_64)", "morvane://localhost/emoji/"],
    ["desktop on Windows", {}, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "http://morvane.localhost/emoji/"],
  ])("%s", (_what, bridge, ua, base) => {
    vi.stubGlobal("window", bridge ? { morvaneBridge: bridge } : {});
    vi.stubGlobal("navigator", { userAgent: ua });
    expect(emojiBaseUrl()).toBe(base);
  });
});
