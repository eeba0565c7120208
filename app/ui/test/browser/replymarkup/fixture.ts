// The quote and text form of every corpus body, read from markup and from Chromium's own parse.
import type { MessageContent } from "../../../src/backend/types";
import { htmlBodyToTextByParse, htmlBodyToTextWithoutParse, prepareQuote, prepareQuoteByParse } from "../../../src/compose/reply";
import { corpusMessage as message, MARKUP_CASES, TEXT_BODY_CASES } from "../../fixtures/markupCorpus";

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
