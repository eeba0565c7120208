// Compose costs measured in the page: the reply built from a 1 MB thread with its text form, and
// what one autosave costs before it leaves the page (the draft built and serialised).
import type { MessageContent } from "../src/backend/types";
import { ComposeController } from "../src/compose/controller";
import { buildReply, htmlBodyToText, htmlBodyToTextByParse, prepareQuoteByParse } from "../src/compose/reply";
import type { ComposeBackend } from "../src/compose/types";

const median = (a: number[]) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};

/** A reply thread of about `bytes` of HTML in 20 messages, each earlier one quoted inside the next. */
function thread(bytes: number): string {
  const para = (i: number, k: number) =>
    `<p>Message ${i}, paragraph ${k}: the cabling plan for <b>hall B</b>, see <a href="https://wiki.example/p/${k}">page ${k}</a>.</p>`;
  let html = "";
  for (let i = 0; html.length < bytes; i++) {
    const body = Array.from({ length: 380 }, (_, k) => para(i, k)).join("") + "<ul><li>one</li><li>two</li></ul>";
    html = `<div>${body}<hr><p><b>From:</b> someone ${i}</p><blockquote type="cite">${html}</blockquote></div>`;
  }
  return html;
}

export interface ReplyFigures {
  ms: number;
  replyMs: number;
  textMs: number;
  /** The first of the runs, the code not yet compiled. */
  firstMs: number;
  /** The median of the last two thirds of the runs, once the code is compiled. */
  laterMs: number;
  bytes: number;
  textLines: number;
  /** Once compiled: the text form read from the reply's markup as one string, which joins its pieces first. */
  joinedTextMs: number;
  /** The quote was written without parsing the thread. */
  withoutParse: boolean;
  /** The quote and text form are those a parse of the thread gives. */
  sameAsParse: boolean;
}

export function benchReply(runs = 15): ReplyFigures {
  const html = thread(1_000_000);
  const message: MessageContent = {
    summary: {
      id: 1, account_id: 1, folder_id: 11, from: { name: "Ann", email: "ann@x.example" }, to_preview: "", subject: "RE: RE: plan",
      preview: "", date: 0, read: true, flagged: false, has_attachments: false, importance: "normal", size: html.length,
      conversation_id: null, last_verb: null, keywords: [], key: "1:1",
    },
    to: [{ name: "Me", email: "me@x.example" }], cc: [], bcc: [], reply_to: [], html, text: null, attachments: [],
    remote_content_blocked: false, meeting: null,
  };
  const own = [{ name: "Me", email: "me@x.example" }];
  const total: number[] = [];
  const replies: number[] = [];
  const texts: number[] = [];
  let reply!: ReturnType<typeof buildReply>;
  let text = "";
  for (let r = 0; r < runs; r++) {
    const t0 = performance.now();
    reply = buildReply(message, "reply_all", { signature_html: "<p>Me</p>" }, own);
    const t1 = performance.now();
    // The markup as it was built, in pieces; the product joins it only when the draft is saved.
    text = htmlBodyToText(reply.pieces);
    const t2 = performance.now();
    replies.push(t1 - t0);
    texts.push(t2 - t1);
    total.push(t2 - t0);
  }
  const joined: number[] = [];
  for (let r = 0; r < runs; r++) {
    const html = buildReply(message, "reply_all", { signature_html: "<p>Me</p>" }, own).html;
    const t0 = performance.now();
    htmlBodyToText(html);
    joined.push(performance.now() - t0);
  }
  const lines = text.split("\n").length;
  const sameAsParse = reply.quote.markup === prepareQuoteByParse(message, "reply_all").markup && text === htmlBodyToTextByParse(reply.html);
  return {
    ms: median(total),
    replyMs: median(replies),
    textMs: median(texts),
    firstMs: total[0],
    laterMs: median(total.slice(Math.floor(runs / 3))),
    joinedTextMs: median(joined),
    bytes: html.length,
    textLines: lines,
    withoutParse: reply.quote.root === null,
    sameAsParse,
  };
}

export function benchAutosave(runs = 60): { ms: number; bytes: number } {
  const body = Array.from({ length: 2000 }, (_, i) => `<p>Paragraph ${i} of a long draft, with <i>some</i> formatting.</p>`).join("");
  const c = new ComposeController({} as ComposeBackend, { to: [{ name: null, email: "bob@x.example" }], subject: "Long" });
  c.setEditor({ getHTML: () => body, getSelection: () => ({ from: 1, to: 1 }), setContent() {}, replaceSignature() {}, insertImage() {} });
  const times: number[] = [];
  let bytes = 0;
  for (let r = 0; r < runs; r++) {
    const t = performance.now();
    bytes = JSON.stringify({ draft: c.buildDraft() }).length;
    times.push(performance.now() - t);
  }
  c.dispose();
  return { ms: median(times), bytes };
}
