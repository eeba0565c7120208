// The quote and text form of every corpus body, read from markup and from Chromium's own parse.
import type { MessageContent } from "../../../src/backend/types";
import { htmlBodyToTextByParse, htmlBodyToTextWithoutParse, prepareQuote, prepareQuoteByParse } from "../../../src/compose/reply";
import { MARKUP_CASES, TEXT_BODY_CASES } from "../../fixtures/markupCorpus";

function message(html: string | null, text: string | null = null): MessageContent {
  return {
    summary: {
      id: 7, account_id: 1, folder_id: 11, from: { name: "Ann \u00a0'A'", email: "ann@x.example" }, to_preview: "", subject: 'Plan & "more"',
      preview: "", date: Date.UTC(2026, 9, 27, 14, 15), read: true, flagged: false, has_attachments: false, importance: "normal", size: 1,
      conversation_id: null, last_verb: null, keywords: [], key: "1:7",
    },
    to: [{ name: "Me", email: "me@x.example" }], cc: [], bcc: [], reply_to: [], html, text, attachments: [],
    remote_content_blocked: false, meeting: null,
  };
}

const quotes = (m: MessageContent) =>
  (["reply", "forward"] as const).map((mode) => {
    const q = prepareQuote(m, mode);
    return { mode, written: q.root === null, markup: q.markup, parsed: prepareQuoteByParse(m, mode).markup };
  });

(window as unknown as { __markup: unknown }).__markup = {
  bodies: () =>
    MARKUP_CASES.map((k) => ({
      ...k,
      fastText: htmlBodyToTextWithoutParse(k.html),
      parsedText: htmlBodyToTextByParse(k.html),
      quotes: quotes(message(k.html)),
    })),
  texts: () => TEXT_BODY_CASES.map((k) => ({ ...k, quotes: quotes(message(null, k.text)) })),
};
