// The quote and text form of every corpus body, read from markup and from Chromium's own parse.
import type { MessageContent } from "../../../src/backend/types";
import { htmlBodyToTextByParse, htmlBodyToTextWithoutParse, prepareQuote, prepareQuoteByParse } from "../../../src/compose/reply";
import { corpusMessage as message, MARKUP_CASES, TEXT_BODY_CASES } from "../../fixtures/markupCorpus";

// Where the text form of the markup cut in two differs from that of the whole (a cut that
// leaves a token unended may give up).
const badCuts = (html: string, whole: string | null) => {
  const bad: number[] = [];
  for (let k = 0; k <= html.length; k++) {
    const text = htmlBodyToTextWithoutParse([html.slice(0, k), html.slice(k)]);
    if (text !== null && text !== whole) bad.push(k);
  }
  return bad;
};

const quotes = (m: MessageContent) =>
  (["reply", "forward"] as const).map((mode) => {
    const q = prepareQuote(m, mode);
    return { mode, written: q.root === null, markup: q.markup, parsed: prepareQuoteByParse(m, mode).markup };
  });

(window as unknown as { __markup: unknown }).__markup = {
  bodies: () =>
    MARKUP_CASES.map((k) => {
      const fastText = htmlBodyToTextWithoutParse(k.html);
      return { ...k, fastText, parsedText: htmlBodyToTextByParse(k.html), badCuts: badCuts(k.html, fastText), quotes: quotes(message(k.html)) };
    }),
  texts: () => TEXT_BODY_CASES.map((k) => ({ ...k, quotes: quotes(message(null, k.text)) })),
};
