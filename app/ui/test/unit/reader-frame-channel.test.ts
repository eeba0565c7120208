// @vitest-environment happy-dom
// The mail frames' script and the page's side of its messages.
import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import { buildDisplayDocument, displayPolicy } from "../../src/reader/displayDocument";
import { cleanQuoteHtml } from "../../src/compose/clean";
import { QUOTE_FRAME_POLICY, quoteFrameDocument } from "../../src/compose/editor";
import { FRAME_SCRIPT, FRAME_SCRIPT_SOURCE, frameMessage, listenToFrame, asFrameDocument, type FrameMessage } from "../../src/reader/frameChannel";

const policyOf = (doc: string) => new DOMParser().parseFromString(doc, "text/html").querySelector("meta[http-equiv='Content-Security-Policy']")?.getAttribute("content") ?? "";

describe("the frame's script", () => {
  test("the policy names the script by the hash of its text", () => {
    expect(FRAME_SCRIPT_SOURCE).toBe(`'sha256-${createHash("sha256").update(FRAME_SCRIPT, "utf8").digest("base64")}'`);
  });

  // Each frame document gets the one script, and its policy lets only that script run: the
  // rest of the policy is unchanged, and the message's own scripts are still dropped.
  test.each<[string, string, string]>([
    ["a display document", asFrameDocument(buildDisplayDocument({ html: "<p>a</p><script>alert(1)</script>", allowRemote: false, emojiBase: null, fontCss: [] })), displayPolicy(false)],
    ["a print document", asFrameDocument(buildDisplayDocument({ html: "<p>a</p>", allowRemote: true, forPrint: true, emojiBase: null, fontCss: [] })), displayPolicy(true)],
    ["a plain-text body", asFrameDocument(buildDisplayDocument({ text: "a </script> b", allowRemote: false, emojiBase: null, fontCss: [] })), displayPolicy(false)],
    ["a quote frame", quoteFrameDocument(cleanQuoteHtml("<p>a</p><script>alert(1)</script>"), (u) => u, null), QUOTE_FRAME_POLICY],
  ])("%s", (_what, framed, policy) => {
    const parsed = new DOMParser().parseFromString(framed, "text/html");
    const scripts = [...parsed.querySelectorAll("script")];
    expect(scripts.map((s) => s.textContent)).toEqual([FRAME_SCRIPT]);
    expect(scripts[0].parentElement?.tagName).toBe("HEAD");
    expect(policy).toContain("script-src 'none'");
    // The frame's origin is opaque: its 'self' is written as the page's origin.
    expect(policy).toContain("'self'");
    expect(policyOf(framed)).toBe(policy.replace("script-src 'none'", `script-src ${FRAME_SCRIPT_SOURCE}`).replaceAll("'self'", location.origin));
    expect(parsed.body.textContent).toMatch(/^a/);
  });

  test("without an origin of the page's to name, 'self' stays", () => {
    const doc = buildDisplayDocument({ html: "<p>a</p>", allowRemote: false, emojiBase: null, fontCss: [] });
    expect(policyOf(asFrameDocument(doc, null))).toBe(displayPolicy(false).replace("script-src 'none'", `script-src ${FRAME_SCRIPT_SOURCE}`));
  });

  test("a document of another form gets no script", () => {
    for (const doc of ["<p>a</p>", "<!DOCTYPE html><html><head></head><body>script-src 'none'</body></html>"]) expect(asFrameDocument(doc)).toBe(doc);
  });
});

describe("the frame's messages", () => {
  test.each<[string, unknown, FrameMessage | null]>([
    ["ready", { morvane: "frame", kind: "ready" }, { kind: "ready" }],
    ["a height", { morvane: "frame", kind: "size", height: 120.5 }, { kind: "size", height: 120.5 }],
    ["a height with lines", { morvane: "frame", kind: "size", height: 40, boxes: [{ top: 0, bottom: 20, x: 1 }] }, { kind: "size", height: 40, boxes: [{ top: 0, bottom: 20 }] }],
    ["a link", { morvane: "frame", kind: "link", href: "mailto:a@example.invalid" }, { kind: "link", href: "mailto:a@example.invalid" }],
    ["Escape", { morvane: "frame", kind: "key", key: "Escape" }, { kind: "key", key: "Escape" }],
    ["another key", { morvane: "frame", kind: "key", key: "Delete" }, null],
    ["a command", { morvane: "frame", kind: "invoke", cmd: "messages_delete" }, null],
    ["not the frame's", { kind: "link", href: "https://example.invalid/" }, null],
    ["a height that is no number", { morvane: "frame", kind: "size", height: "9e9" }, null],
    ["a negative height", { morvane: "frame", kind: "size", height: -1 }, null],
    ["an endless height", { morvane: "frame", kind: "size", height: Infinity }, null],
    ["lines that are not boxes", { morvane: "frame", kind: "size", height: 1, boxes: [{ top: "0", bottom: 1 }] }, null],
    ["a link that is no text", { morvane: "frame", kind: "link", href: { toString: () => "x" } }, null],
    ["an overlong link", { morvane: "frame", kind: "link", href: "https://x.invalid/" + "a".repeat(9000) }, null],
    ["a text", "link", null],
    ["an array", [{ morvane: "frame", kind: "ready" }], null],
    ["null", null, null],
  ])("%s", (_what, data, taken) => {
    expect(frameMessage(data)).toEqual(taken);
  });

  test("only the frame's own window is heard", () => {
    const own = {} as Window;
    const frame = { contentWindow: own, ownerDocument: document } as unknown as HTMLIFrameElement;
    const got: FrameMessage[] = [];
    const stop = listenToFrame(frame, (m) => got.push(m));
    const link = { morvane: "frame", kind: "link", href: "https://example.invalid/" };
    for (const source of [null, window, {} as Window, own]) window.dispatchEvent(new MessageEvent("message", { data: link, source: source as Window | null }));
    expect(got).toEqual([{ kind: "link", href: "https://example.invalid/" }]);
    stop();
    window.dispatchEvent(new MessageEvent("message", { data: link, source: own }));
    expect(got).toHaveLength(1);
  });
});
