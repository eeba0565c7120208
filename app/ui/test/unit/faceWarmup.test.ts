import { expect, test } from "vitest";
import { newCharacters } from "../../src/mail/faceWarmup";
import { summary } from "./fakeMail";

test("the characters laid out ahead: each once over every shown field of every row, emoji included", () => {
  const rows = [
    summary(1, { from: { name: "Park", email: "p@k.example" }, to_preview: "", subject: "견적 요청 🎉", preview: "会议 👍🏽" }),
    summary(2, { from: { name: null, email: "p@k.example" }, to_preview: "Tanaka", subject: "견적", preview: "שלום" }),
  ];
  const seen = new Set<string>();
  expect(newCharacters(rows, seen)).toBe("Parkp@.exml견적 요청🎉会议👍🏽Tnשלום");
  // Rows fetched later add only what is new.
  expect(newCharacters([summary(3, { from: { name: "Park", email: "" }, to_preview: "", subject: "견적 드림", preview: "" })], seen)).toBe("드림");
});

test("where emoji are drawn as images, they are not laid out ahead, nor any part of a sequence", () => {
  // A skin tone, a ZWJ family and a keycap go; a flag, which stays text in the flags face, and the
  // text between them stay.
  const rows = [summary(1, { from: { name: "Ana", email: "" }, to_preview: "", subject: "🇯🇵 ok 👍🏽", preview: "👨‍👩‍👧 #️⃣ 終" })];
  expect(newCharacters(rows, new Set(), true)).toBe("Ana🇯🇵 ok終");
});
