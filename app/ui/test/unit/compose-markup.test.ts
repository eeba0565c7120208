// @vitest-environment happy-dom
// The quote and the text form read straight from markup give what a parse gives, and markup the
// reader cannot be sure of goes to the parse.
import { describe, expect, test } from "vitest";
import type { MessageContent } from "../../src/backend/types";
import { decodeReferences } from "../../src/compose/markup";
import { buildReply, htmlBodyToText, htmlBodyToTextByParse, htmlBodyToTextWithoutParse, prepareQuote, prepareQuoteByParse } from "../../src/compose/reply";
import { corpusMessage as message, MARKUP_CASES, TEXT_BODY_CASES } from "../fixtures/markupCorpus";

const sameQuote = (m: MessageContent, written: boolean) => {
  for (const mode of ["reply", "forward"] as const) {
    const quote = prepareQuote(m, mode);
    const parsed = prepareQuoteByParse(m, mode);
    expect(quote.root === null, mode).toBe(written);
    expect([quote.markup, quote.html, quote.kind], mode).toEqual([parsed.markup, parsed.html, parsed.kind]);
    expect(quote.pieces.join(""), mode).toBe(quote.markup);
  }
};

// The stand-in DOM keeps a line feed after <pre> that a browser drops; those run in Chromium.
describe.each(MARKUP_CASES.filter((k) => !k.parserOnly))("$name", ({ html, text, quote }) => {
  test("text form", () => {
    const fast = htmlBodyToTextWithoutParse(html);
    expect(fast !== null).toBe(text);
    expect(htmlBodyToText(html)).toBe(htmlBodyToTextByParse(html));
  });
  test("quote", () => sameQuote(message(html), quote));
  // Pieces read as if joined: a cut anywhere (a token left unended gives up to the parse), and
  // before every tag with empty pieces between.
  test("text form of the markup in pieces", () => {
    const whole = htmlBodyToText(html);
    for (let k = 0; k <= html.length; k++) expect(htmlBodyToText([html.slice(0, k), html.slice(k)]), `cut at ${k}`).toBe(whole);
    expect(htmlBodyToText(html.split(/(?=<)/).flatMap((piece) => ["", piece]))).toBe(whole);
  });
});

test.each(TEXT_BODY_CASES)("a text body: $name", ({ text, quote }) => sameQuote(message(null, text), quote));

test("a reply to a thread of quoted messages: its quote and text form as a parse gives them", () => {
  let html = "";
  for (let i = 0; i < 6; i++) {
    const paras = Array.from({ length: 3 }, (_, k) => `<p>Message ${i}, part ${k}: see <a href="https://x.example/${k}">page&nbsp;${k}</a>.</p>`).join("\n");
    html = `<div>${paras}<ul><li>one</li></ul><hr><p><b>From:</b> someone ${i}</p><blockquote type="cite">${html}</blockquote></div>`;
  }
  const reply = buildReply(message(html), "reply_all", { signature_html: "<p>Me</p>" }, []);
  expect(reply.quote.root).toBeNull();
  expect(reply.quote.markup).toBe(prepareQuoteByParse(message(html), "reply_all").markup);
  expect(htmlBodyToTextWithoutParse(reply.html)).toBe(htmlBodyToTextByParse(reply.html));
  expect(reply.pieces.join("")).toBe(reply.html);
  expect(htmlBodyToTextWithoutParse(reply.pieces)).toBe(htmlBodyToTextByParse(reply.html));
  expect(htmlBodyToText(reply.html).split("\n").filter((l) => l.startsWith("> > > > > > - one"))).toHaveLength(1);
});

test.each([
  ["&amp;&lt;&gt;&quot;&apos;&nbsp;", "&<>\"'\u00a0"],
  ["&#65;&#x42;&#X43;&#233;&#x1F600;", "ABCé\u{1F600}"],
  ["&#0;", null],
  ["&#128;", null],
  ["&#xD800;", null],
  ["&#x110000;", null],
  ["&copy;", null],
  ["&amp", null],
  ["a & b", null],
])("references %j", (raw, decoded) => {
  expect(decodeReferences(raw)).toBe(decoded);
});
