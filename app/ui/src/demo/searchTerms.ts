// The text of a search, split the way the core splits it, for the demo's local search.
export interface SearchTerms {
  terms: string[];
  /** true: only unread, false: only read; null: either. */
  unread: boolean | null;
  flagged: boolean | null;
  attachments: boolean | null;
}

/**
 * The text of a search as the core reads it: words and quoted phrases (each one term, matched
 * whole), and the state filters is:unread, is:read, is:flagged (is:starred) and has:attachment,
 * each turned round by a leading "-".
 */
export function searchTerms(text: string): SearchTerms {
  const out: SearchTerms = { terms: [], unread: null, flagged: null, attachments: null };
  for (const m of text.toLowerCase().matchAll(/"([^"]*)"?|[^\s"]+/g)) {
    if (m[1] === undefined) {
      const op = /^(-?)(is|has):(.+)$/.exec(m[0]);
      if (op) {
        const yes = op[1] === "";
        const value = op[3];
        if (op[2] === "has") {
          if (value.startsWith("attach")) {
            out.attachments = yes;
            continue;
          }
        } else {
          // Another is: value means nothing, as in the core.
          if (value === "unread") out.unread = yes;
          else if (value === "read") out.unread = !yes;
          else if (value === "flagged" || value === "starred") out.flagged = yes;
          continue;
        }
      }
    }
    const term = (m[1] ?? m[0]).trim().replace(/\s+/g, " ");
    if (term) out.terms.push(term);
  }
  return out;
}

const ENTITY: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'", nbsp: " " };

/**
 * The text of a message's body as the core indexes it: the HTML's text (its tags, head, style
 * and script dropped, a few entities decoded), else the plain text.
 */
export function bodyText(m: { html?: string | null; text?: string | null }): string {
  if (m.html) {
    return m.html
      .replace(/<(head|style|script)\b[\s\S]*?<\/\1\s*>/gi, " ")
      .replace(/<[^>]*>/g, " ")
      .replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, e: string) => ENTITY[e]);
  }
  return m.text ?? "";
}
