import { describe, expect, test } from "vitest";
import { newCharacters } from "../../src/mail/faceWarmup";
import { summary } from "./fakeMail";

describe("characters laid out ahead for the rows' faces", () => {
  const rows = [
    summary(1, { from: { name: "Park", email: "p@k.example" }, to_preview: "", subject: "견적 요청 🎉", preview: "会议 👍🏽" }),
    summary(2, { from: { name: null, email: "p@k.example" }, to_preview: "Tanaka", subject: "견적", preview: "שלום" }),
  ];

  // Each character once over every shown field of every row, in first-seen order.
  test.each([
    ["emoji drawn as images need no face", true, "Parkp@.exml견적 요청会议Tnשלום"],
    ["emoji drawn as text keep theirs, the skin tone included", false, "Parkp@.exml견적 요청🎉会议👍🏽Tnשלום"],
  ])("%s", (_what, images, expected) => {
    const seen = new Set<string>();
    expect(newCharacters(rows, seen, images)).toBe(expected);
    // Rows fetched later add only what is new.
    expect(newCharacters([summary(3, { from: { name: "Park", email: "" }, to_preview: "", subject: "견적 드림", preview: "" })], seen, images)).toBe("드림");
  });
});
