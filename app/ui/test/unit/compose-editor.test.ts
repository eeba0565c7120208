// @vitest-environment happy-dom
// The body editor's document: the quote and signature nodes through a save, the signature swap
// of an account change, links and pictures the schema refuses, selections and paste clean-up.
import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, test } from "vitest";
import type { MessageContent } from "../../src/backend/types";
import {
  composeExtensions,
  createBodyEditor,
  documentHtml,
  editorHandle,
  linkableText,
  quoteFrameDocument,
  quoteFramesLoaded,
  transformPastedHTML,
  type BodyEditorHandle,
} from "../../src/compose/editor";
import { buildReply } from "../../src/compose/reply";

let editors: Editor[] = [];
afterEach(() => {
  for (const e of editors) e.destroy();
  editors = [];
});

function make(html: string, emojiBase: string | null = null): { editor: Editor; handle: BodyEditorHandle } {
  const element = document.createElement("div");
  document.body.append(element);
  const editor = new Editor({ element, injectCSS: false, content: html, extensions: composeExtensions({ resolveUrl: (u) => u, emojiBase }) });
  editors.push(editor);
  return { editor, handle: editorHandle(() => editor) };
}

const QUOTE_INNER =
  '<hr><p><b>From:</b> Ann &lt;ann@x.example&gt;<br><b>Subject:</b> Plan</p>' +
  '<blockquote type="cite"><div style="font-family: Arial"><p>see <img src="morvane://localhost/blob/1/-5/7" alt="logo"></p>' +
  '<table><tbody><tr><td class="x">cell</td></tr></tbody></table></div></blockquote>';
const QUOTE = `<div data-morvane-quote="reply">${QUOTE_INNER}</div>`;
const SIG = '<div data-morvane-signature=""><p>Me 1</p><p>Orvix</p></div>';

const quoteInner = (html: string) => {
  const div = new DOMParser().parseFromString(html, "text/html").querySelector("[data-morvane-quote]");
  return div?.innerHTML ?? null;
};

describe("quote and signature", () => {
  test("a draft saved without edits gives the quote's markup back unchanged", () => {
    const { handle } = make(`<p></p>${SIG}${QUOTE}`);
    const html = handle.getHTML();
    expect(quoteInner(html)).toBe(QUOTE_INNER);
    expect(html).toContain(SIG);
    // And again through a second load, as a reopened draft.
    expect(quoteInner(make(html).handle.getHTML())).toBe(QUOTE_INNER);
  });

  test("a forward keeps its kind; an empty marker reads as a reply", () => {
    const { handle } = make(`<p>x</p><div data-morvane-quote="forward"><p>f</p></div><div data-morvane-quote=""><p>r</p></div>`);
    const html = handle.getHTML();
    expect(html).toContain('<div data-morvane-quote="forward"><p>f</p></div>');
    expect(html).toContain('<div data-morvane-quote="reply"><p>r</p></div>');
  });

  test("active content in a quote does not survive loading", () => {
    const { handle } = make('<p></p><div data-morvane-quote="reply"><p onclick="x()">a</p><script>x()</script></div>');
    expect(quoteInner(handle.getHTML())).toBe("<p>a</p>");
  });

  test.each([
    ["swapped in place", `<p>hello</p>${SIG}${QUOTE}`, "<p>-- lab</p>", `<p>hello</p><div data-morvane-signature=""><p>-- lab</p></div>${QUOTE}`],
    ["removed for an account without one", `<p>hello</p>${SIG}${QUOTE}`, "", `<p>hello</p>${QUOTE}`],
    ["added just above the quote", `<p>hello</p>${QUOTE}`, "<p>-- lab</p>", `<p>hello</p><div data-morvane-signature=""><p>-- lab</p></div>${QUOTE}`],
    ["added at the end without a quote", "<p>hello</p>", "<p>-- lab</p>", '<p>hello</p><div data-morvane-signature=""><p>-- lab</p></div>'],
  ])("the signature is %s", (_, start, signature, expected) => {
    const { handle } = make(start);
    handle.setSelection(3, 3);
    handle.replaceSignature(signature);
    // The trailing paragraph the editor keeps after a block at the end is not the point here.
    expect(handle.getHTML().replace(/<p><\/p>$/, "")).toBe(expected);
    expect(handle.getSelection()).toEqual({ from: 3, to: 3 });
  });
});

describe("a reply's quote, parsed once when the reply is built", () => {
  const source = (html: string | null, text: string | null = null): MessageContent => ({
    summary: {
      id: 9, account_id: 1, folder_id: 11, from: { name: "Ann", email: "ann@x.example" }, to_preview: "", subject: "Plan", preview: "",
      date: Date.UTC(2026, 9, 27, 14, 15), read: true, flagged: false, has_attachments: false, importance: "normal", size: 1,
      conversation_id: null, last_verb: null, keywords: [], key: "1:9",
    },
    to: [{ name: "Me", email: "me@x.example" }], cc: [], bcc: [], reply_to: [], html, text, attachments: [], remote_content_blocked: false, remote_content_allowed: false, meeting: null,
  });
  const resolveUrl = (u: string) => `resolved:${u}`;
  const mount = async (html: string, quote: ReturnType<typeof buildReply>["quote"] | null) => {
    const element = document.createElement("div");
    document.body.append(element);
    const editor = createBodyEditor({ element, injectCSS: false, extensions: composeExtensions({ resolveUrl, emojiBase: null }) }, html, quote);
    editors.push(editor);
    await quoteFramesLoaded();
    const frame = element.querySelector<HTMLIFrameElement>(".mv-quote-frame");
    return { html: editorHandle(() => editor).getHTML(), srcdoc: frame?.srcdoc ?? null, json: JSON.stringify(editor.getJSON()) };
  };

  test.each([
    ["line breaks between blocks and in pre text", "<div>\n<p>a</p>\n  <p>b</p>\n<pre>\nx\n\ny</pre>\n</div>", null, "reply"],
    ["a full document with head and unbalanced end tags", "<html><head><style>p{}</style></head><body><p>in</p></blockquote></div><p>out</p></body></html>", null, "reply"],
    ["active content and event attributes", '<p onclick="x()">a<script>x()</script><a href="javascript:y()">l</a><form><input></form></p>', null, "forward"],
    ["pictures and nested quotes", '<p><img src="morvane://localhost/blob/1/9/2" alt="p"></p><blockquote type="cite"><p>old</p></blockquote>', null, "reply_all"],
    ["a text message", null, "\nfirst < line\n\n> quoted", "forward"],
  ] as const)("%s: the editor and the quote frame come out as from the plain markup", async (_name, html, text, mode) => {
    const reply = buildReply(source(html, text), mode, { signature_html: "<p>Me</p>" }, [{ name: "Me", email: "me@x.example" }]);
    expect(reply.html).not.toMatch(/<script|onclick|javascript:|<form|<input/);
    const prepared = await mount(reply.html, reply.quote);
    const plain = await mount(reply.html, null);
    expect(prepared).toEqual(plain);
    expect(prepared.srcdoc).toBe(quoteFrameDocument(reply.quote.html, resolveUrl, null));
    // A second editor from the same reply (the tree already taken) is the same again.
    expect(await mount(reply.html, reply.quote)).toEqual(plain);
  });

  test("a body whose quote was rewritten since is read from its markup", async () => {
    const reply = buildReply(source("<p>hello</p>"), "reply", { signature_html: null }, []);
    const changed = reply.html.replace("hello", "bye");
    expect(await mount(changed, reply.quote)).toEqual(await mount(changed, null));
  });
});

describe("what the schema refuses", () => {
  test.each([
    ['<p><a href="javascript:alert(1)">x</a></p>', "<p>x</p>"],
    ['<p><a href="data:text/html,x">x</a></p>', "<p>x</p>"],
    ['<p><a href="https://a.example/" target="_blank">x</a></p>', '<p><a rel="noopener noreferrer" href="https://a.example/">x</a></p>'],
    ['<p>a<img src="https://tracker.example/p.gif" alt="t">b</p>', "<p>ab</p>"],
    ['<p>a<img src="data:image/png;base64,AAAA" alt="t">b</p>', "<p>ab</p>"],
    ['<p>a<img src="morvane://localhost/blob/1/-5/7" alt="t">b</p>', '<p>a<img src="morvane://localhost/blob/1/-5/7" alt="t">b</p>'],
    ["<h4>four</h4><pre><code>c</code></pre>", "<p>four</p><p><code>c</code></p>"],
  ])("%s", (html, expected) => {
    expect(make(html).handle.getHTML()).toBe(expected);
  });

  test("a pasted quote marker arrives as ordinary text, not as a quote node", () => {
    const { editor } = make("<p></p>");
    const cleaned = transformPastedHTML('<div data-morvane-quote="reply"><p>not a quote</p><img src="https://t.example/p.gif" alt="pic"></div>');
    editor.commands.insertContent(cleaned);
    let quotes = 0;
    editor.state.doc.descendants((n) => void (n.type.name === "quotedOriginal" && quotes++));
    expect(quotes).toBe(0);
    expect(editor.getText()).toContain("not a quote");
    expect(editor.getText()).toContain("pic");
  });
});

describe("typed links", () => {
  test.each([
    ["example.org", true],
    ["https://example.org", true],
    ["ann@x.example", true],
    ["mailto:ann@x.example", true],
    ["javascript:alert(1)", false],
    ["ftp://files.example", false],
    ["file:///etc/passwd", false],
    ["/relative/path", false],
  ])("%j may become a link: %s", (text, ok) => {
    expect(linkableText(text)).toBe(ok);
  });

  test("a web address typed with a blank after it becomes an https link; another scheme stays text", () => {
    const { editor, handle } = make("<p></p>");
    for (const word of ["visit ", "example.org ", "or ", "ftp://files.example "]) editor.commands.insertContent(word);
    expect(handle.getHTML()).toBe('<p>visit <a rel="noopener noreferrer" href="https://example.org">example.org</a> or ftp://files.example </p>');
  });
});

describe("the handle", () => {
  test("selections are held within the document; one that cannot be made is ignored", () => {
    const { handle, editor } = make("<p>hello</p><p>world</p>");
    handle.setSelection(-5, 2);
    expect(handle.getSelection()).toEqual({ from: 1, to: 2 });
    handle.setSelection(3, 10_000);
    expect(handle.getSelection()).toEqual({ from: 3, to: editor.state.doc.content.size - 1 });
    expect(editor.can().undo()).toBe(false);
  });

  test("insertImage puts a picture at the selection; setContent replaces the body", () => {
    const { handle } = make("<p>ab</p>");
    handle.setSelection(2, 2);
    handle.insertImage("morvane://localhost/blob/1/-5/9", "a.png");
    expect(handle.getHTML()).toBe('<p>a<img src="morvane://localhost/blob/1/-5/9" alt="a.png">b</p>');
    handle.setContent("<p>new</p>");
    expect(handle.getText()).toBe("new");
    expect(handle.isEmpty()).toBe(false);
  });

  test("without an editor the handle answers empty values", () => {
    const handle = editorHandle(() => null);
    expect(handle.getHTML()).toBe("");
    expect(handle.getSelection()).toEqual({ from: 0, to: 0 });
    handle.replaceSignature("<p>x</p>");
  });
});

describe("emoji pictures", () => {
  const base = "morvane://localhost/emoji/";
  const emojiSpans = (editor: Editor) => Array.from(editor.view.dom.querySelectorAll("span.mv-emoji")).map((s) => s.textContent);

  test("are drawn over the characters and follow edits of the block", () => {
    const { editor } = make("<p>hi 😀 there</p><p>plain</p>", base);
    expect(emojiSpans(editor)).toEqual(["😀"]);
    expect(editor.getHTML()).toContain("hi 😀 there");
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    editor.commands.insertContent("👍");
    expect(emojiSpans(editor)).toEqual(["😀", "👍"]);
    editor.commands.setTextSelection({ from: 5, to: 7 });
    editor.commands.deleteSelection();
    expect(emojiSpans(editor)).toEqual(["👍"]);
  });
});

test("the document's markup never reaches the page document", () => {
  const { editor } = make(QUOTE);
  const before = document.querySelectorAll("img").length;
  documentHtml(editor.schema, editor.state.doc);
  expect(document.querySelectorAll("img").length).toBe(before);
});
