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
