// A scanner over body markup in the well-formed shape a browser's serialiser writes, for the
// reply and text-form builders that would otherwise parse a whole thread into a tree. It only
// accepts markup whose tree it knows for certain (a short list of elements, each closed in
// order, nothing the parser would close, move or rename by itself) and gives up on anything
// else, so that its callers fall back to a real parse.

export const TEXT = 0;
export const START = 1;
export const END = 2;
export const COMMENT = 3;
export type TokenKind = typeof TEXT | typeof START | typeof END | typeof COMMENT;

const ALLOWED = new Set([
  "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "center", "cite", "code",
  "dd", "del", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5",
  "h6", "header", "hr", "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "s", "samp",
  "section", "small", "span", "strike", "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "time",
  "tr", "tt", "u", "ul", "var", "wbr",
]);
const VOID = new Set(["br", "hr", "img", "wbr"]);
// Start tags that close an open paragraph (a table does so in standards mode only: unsure).
const CLOSES_P = new Set([
  "address", "article", "aside", "blockquote", "center", "dd", "div", "dl", "dt", "figcaption", "figure", "footer",
  "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table", "ul",
]);
const HEADING = new Set(["h1", "h2", "h3", "h4", "h5", "h6"]);
// Where the search for an open list item stops (the parser's special elements, less these three).
const LIST_ITEM_BARRIER = new Set([
  "article", "aside", "blockquote", "center", "dd", "dl", "dt", "figcaption", "figure", "footer", "h1", "h2", "h3",
  "h4", "h5", "h6", "header", "hr", "img", "li", "main", "nav", "ol", "pre", "section", "table", "tbody", "td", "tfoot",
  "th", "thead", "tr", "ul", "br", "wbr",
]);
// Inside table structure only these children stand where they are written.
const TABLE_CHILDREN: Record<string, ReadonlySet<string>> = {
  table: new Set(["thead", "tbody", "tfoot"]),
  thead: new Set(["tr"]),
  tbody: new Set(["tr"]),
  tfoot: new Set(["tr"]),
  tr: new Set(["td", "th"]),
};
// ... and they stand nowhere else.
const TABLE_PARENT = new Set(["thead", "tbody", "tfoot", "tr", "td", "th"]);

// Serialised form: lower-case names, each attribute as ` name="value"` with only &, " and
// no-break spaces escaped (< and > are left out: engines differ on escaping them).
const EXACT_START = /<[a-z][a-z0-9]*(?: [a-z][-a-z0-9_.:]*="[^"<>&\u00a0]*(?:&(?:amp|quot|nbsp);[^"<>&\u00a0]*)*")*>/y;
const EXACT_END = /<\/[a-z][a-z0-9]*>/y;
const EXACT_TEXT = /[^<>&\u00a0]*(?:&(?:amp|lt|gt|nbsp);[^<>&\u00a0]*)*/y;
// Any spelling whose tree is still certain.
const LOOSE_START =
  /<[a-zA-Z][a-zA-Z0-9]*(?:[\t\n\f ]+[a-zA-Z_:][-a-zA-Z0-9_.:]*(?:[\t\n\f ]*=[\t\n\f ]*(?:"[^"]*"|'[^']*'|[^\t\n\f >"'<=`]+))?)*[\t\n\f ]*\/?>/y;
const LOOSE_END = /<\/[a-zA-Z][a-zA-Z0-9]*[\t\n\f ]*>/y;
const ATTRIBUTE = /[\t\n\f ]+([a-zA-Z_:][-a-zA-Z0-9_.:]*)(?:[\t\n\f ]*=[\t\n\f ]*(?:"([^"]*)"|'([^']*)'|([^\t\n\f >"'<=`]+)))?/g;
const TABLE_TEXT = /^[\t\n\f ]*$/;

const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
const REFERENCE = /&(?:([a-z]+)|#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6}));|&/g;

/** Decodes the character references of text or an attribute value; null for one it is unsure of. */
export function decodeReferences(s: string): string | null {
  if (s.indexOf("&") < 0) return s;
  let sure = true;
  const out = s.replace(REFERENCE, (_m, name: string | undefined, dec: string | undefined, hex: string | undefined) => {
    if (name !== undefined) {
      const c = NAMED[name];
      if (c !== undefined) return c;
    } else if (dec !== undefined || hex !== undefined) {
      const n = dec !== undefined ? parseInt(dec, 10) : parseInt(hex!, 16);
      // Leaves out what the parser maps to something else: NUL, C1 controls, surrogates.
      if (n === 9 || n === 10 || (n >= 0x20 && n < 0x7f) || (n >= 0xa0 && n < 0xd800) || (n >= 0xe000 && n <= 0x10ffff))
        return String.fromCodePoint(n);
    }
    sure = false;
    return "";
  });
  return sure ? out : null;
}

/**
 * Reads body markup one token at a time. In exact mode it accepts only markup that a parse and
 * serialisation would give back unchanged, byte for byte; otherwise any spelling of a tree it is
 * sure of. `next()` gives the next token's kind, null at the end, or throws `Unsure`.
 */
export class MarkupScanner {
  /** The token's tag name (start and end tags). */
  tag = "";
  /** Where the token starts and ends in the source. */
  from = 0;
  to = 0;
  /** The decoded text of a text token (loose mode). */
  text = "";
  /** Open elements, innermost last. */
  readonly open: string[] = [];
  private readonly src: string;
  private pos = 0;
  private paragraphs = 0;
  private links = 0;
  private afterPre = false;

  constructor(
    src: string,
    private readonly exact: boolean,
  ) {
    if (src.indexOf("\0") >= 0) throw UNSURE;
    if (src.indexOf("\r") >= 0) {
      if (exact) throw UNSURE;
      src = src.replace(/\r\n?/g, "\n");
    }
    this.src = src;
    // Whitespace and comments before the first content belong to the document, not its body.
    const lead = src.charCodeAt(0);
    if (lead === 0xfeff) throw UNSURE;
    if (exact && (lead === 0x20 || lead === 0x09 || lead === 0x0a || lead === 0x0c || src.startsWith("<!--"))) throw UNSURE;
    if (!exact) {
      for (;;) {
        const c = src.charCodeAt(this.pos);
        if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0c) this.pos++;
        else if (src.startsWith("<!--", this.pos)) this.pos = this.commentEnd(this.pos);
        else break;
      }
    }
  }

  /** The source as read (line ends normalised in loose mode). */
  get source(): string {
    return this.src;
  }

  next(): TokenKind | null {
    const src = this.src;
    const at = this.pos;
    if (at >= src.length) {
      if (this.exact && this.open.length) throw UNSURE;
      return null;
    }
    this.from = at;
    const afterPre = this.afterPre;
    this.afterPre = false;
    if (src.charCodeAt(at) !== 0x3c) return this.readText(at, afterPre);
    const c = src.charCodeAt(at + 1);
    if (c === 0x2f) return this.readEnd(at);
    if (c === 0x21 && src.startsWith("<!--", at)) {
      this.pos = this.to = this.commentEnd(at);
      return COMMENT;
    }
    return this.readStart(at);
  }

  /** The value of attribute `name` of the start tag just read (the first one written), decoded. */
  attribute(name: string): string | null {
    const raw = this.src.slice(this.from + 1 + this.tag.length, this.to - 1);
    ATTRIBUTE.lastIndex = 0;
    for (let m = ATTRIBUTE.exec(raw); m; m = ATTRIBUTE.exec(raw)) {
      if (m[1].toLowerCase() !== name) continue;
      const value = m[2] ?? m[3] ?? m[4];
      if (value === undefined) return "";
      const decoded = decodeReferences(value);
      if (decoded === null) throw UNSURE;
      return decoded;
    }
    return null;
  }

  private readText(at: number, afterPre: boolean): TokenKind {
    const src = this.src;
    let end: number;
    if (this.exact) {
      EXACT_TEXT.lastIndex = at;
      EXACT_TEXT.test(src);
      end = EXACT_TEXT.lastIndex;
      if (end < src.length && src.charCodeAt(end) !== 0x3c) throw UNSURE;
    } else {
      end = src.indexOf("<", at);
      if (end < 0) end = src.length;
    }
    // The parser drops a line feed right after <pre>, which a serialiser does not give back.
    if (afterPre && src.charCodeAt(at) === 0x0a) {
      if (this.exact) throw UNSURE;
      this.from = ++at;
    }
    this.pos = this.to = end;
    const top = this.open[this.open.length - 1];
    if (top !== undefined && TABLE_CHILDREN[top] && !TABLE_TEXT.test(src.slice(at, end))) throw UNSURE;
    if (!this.exact) {
      const text = decodeReferences(src.slice(at, end));
      if (text === null) throw UNSURE;
      this.text = text;
    }
    return TEXT;
  }

  private readEnd(at: number): TokenKind {
    const re = this.exact ? EXACT_END : LOOSE_END;
    re.lastIndex = at;
    if (!re.test(this.src)) throw UNSURE;
    this.pos = this.to = re.lastIndex;
    const tag = this.name(at + 2);
    if (this.open[this.open.length - 1] !== tag) throw UNSURE;
    this.open.pop();
    if (tag === "p") this.paragraphs--;
    else if (tag === "a") this.links--;
    this.tag = tag;
    return END;
  }

  private readStart(at: number): TokenKind {
    const src = this.src;
    const re = this.exact ? EXACT_START : LOOSE_START;
    re.lastIndex = at;
    if (!re.test(src)) throw UNSURE;
    this.pos = this.to = re.lastIndex;
    const tag = this.name(at + 1);
    if (!ALLOWED.has(tag)) throw UNSURE;
    this.tag = tag;
    const open = this.open;
    const top = open[open.length - 1];
    const children = top === undefined ? undefined : TABLE_CHILDREN[top];
    if (children ? !children.has(tag) : TABLE_PARENT.has(tag)) throw UNSURE;
    if (this.paragraphs > 0 && CLOSES_P.has(tag)) throw UNSURE;
    if (HEADING.has(tag) && HEADING.has(top)) throw UNSURE;
    if (tag === "a" && this.links > 0) throw UNSURE;
    if (tag === "li" || tag === "dd" || tag === "dt") {
      for (let i = open.length - 1; i >= 0; i--) {
        const o = open[i];
        if (o === "li" ? tag === "li" : (o === "dd" || o === "dt") && tag !== "li") throw UNSURE;
        if (LIST_ITEM_BARRIER.has(o)) break;
      }
    }
    if (this.exact && this.to - at > tag.length + 2) this.checkAttributes(src.slice(at + 1 + tag.length, this.to - 1));
    if (VOID.has(tag)) return START;
    open.push(tag);
    if (tag === "p") this.paragraphs++;
    else if (tag === "a") this.links++;
    else if (tag === "pre") this.afterPre = true;
    return START;
  }

  // A repeated attribute is dropped by the parser; event attributes are for the full clean-up.
  private checkAttributes(raw: string): void {
    const names: string[] = [];
    ATTRIBUTE.lastIndex = 0;
    for (let m = ATTRIBUTE.exec(raw); m; m = ATTRIBUTE.exec(raw)) {
      const name = m[1];
      if (name.startsWith("on") || names.includes(name)) throw UNSURE;
      names.push(name);
    }
  }

  private name(at: number): string {
    const src = this.src;
    let end = at;
    for (let c = src.charCodeAt(end); (c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a); c = src.charCodeAt(++end));
    const name = src.slice(at, end);
    return this.exact ? name : name.toLowerCase();
  }

  private commentEnd(at: number): number {
    const src = this.src;
    const close = src.indexOf("-->", at + 4);
    if (close < 0) throw UNSURE;
    const data = src.slice(at + 4, close);
    // Comments the tokenizer ends early or reads another way.
    if (data.startsWith(">") || data.startsWith("->") || data.includes("--!>") || data.includes("<!-")) throw UNSURE;
    return close + 3;
  }
}

/** Thrown where the scanner cannot be sure of the tree. */
export class Unsure extends Error {}
const UNSURE = new Unsure("markup the scanner is not sure of");
