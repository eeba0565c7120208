// A scanner over body markup in the well-formed shape a browser's serialiser writes, for the
// reply and text-form builders that would otherwise parse a whole thread into a tree. It only
// accepts markup whose tree it knows for certain (a short list of elements, each closed in
// order, nothing the parser would close, move or rename by itself) and gives up on anything
// else, so that its callers fall back to a real parse.

export const TEXT = 0;
export const START = 1;
export const END = 2;
export const COMMENT = 3;
/** No token: the end of the markup (a number like the kinds, so that compiled code sees one type). */
export const NONE = -1;
export type TokenKind = typeof TEXT | typeof START | typeof END | typeof COMMENT;

const VOID = 1;
/** A start tag that closes an open paragraph (a table does so in standards mode only: unsure). */
const CLOSES_P = 2;
const HEADING = 4;
/** Where the parser's search for an open list item stops (its special elements but address, div, p). */
const ITEM_BARRIER = 8;
/** Table structure: only the children in TABLE_CHILDREN stand where they are written... */
const TABLE_HOLDER = 16;
/** ...and these stand nowhere else. */
const TABLE_PART = 32;

const TAGS = new Map<string, number>();
const flag = (bits: number, names: string) => {
  for (const n of names.split(" ")) TAGS.set(n, (TAGS.get(n) ?? 0) | bits);
};
flag(0, "a abbr b bdi bdo big cite code del dfn em font i ins kbd mark q s samp small span strike strong sub sup time tt u var");
flag(CLOSES_P, "address div p");
flag(CLOSES_P | ITEM_BARRIER, "article aside blockquote center dd dl dt figcaption figure footer header li main nav ol pre section ul");
flag(CLOSES_P | ITEM_BARRIER | HEADING, "h1 h2 h3 h4 h5 h6");
flag(VOID | ITEM_BARRIER, "br img wbr");
flag(VOID | ITEM_BARRIER | CLOSES_P, "hr");
flag(CLOSES_P | ITEM_BARRIER | TABLE_HOLDER, "table");
flag(ITEM_BARRIER | TABLE_HOLDER | TABLE_PART, "thead tbody tfoot tr");
flag(ITEM_BARRIER | TABLE_PART, "td th");
// The names by length and first two characters, found without cutting the name out of the source.
const BY_KEY = new Map<number, string[]>();
const tagKey = (length: number, c0: number, c1: number) => (length << 16) | (c0 << 8) | c1;
for (const name of TAGS.keys()) {
  const key = tagKey(name.length, name.charCodeAt(0), name.length > 1 ? name.charCodeAt(1) : 0);
  BY_KEY.set(key, [...(BY_KEY.get(key) ?? []), name]);
}
function knownTag(src: string, from: number, to: number): string | undefined {
  const length = to - from;
  const names = BY_KEY.get(tagKey(length, src.charCodeAt(from), length > 1 ? src.charCodeAt(from + 1) : 0));
  if (names) for (const name of names) if (src.startsWith(name, from)) return name;
  return undefined;
}
function knownTagInCapitals(src: string, from: number, to: number): string | undefined {
  const lower = src.slice(from, to).toLowerCase();
  return knownTag(lower, 0, lower.length);
}
const TABLE_CHILDREN: Record<string, string[]> = {
  table: ["thead", "tbody", "tfoot"],
  thead: ["tr"],
  tbody: ["tr"],
  tfoot: ["tr"],
  tr: ["td", "th"],
};

// Attributes whose javascript: address the quote clean-up removes (it compares them without
// controls and blanks).
const ADDRESS_ATTRIBUTES = new Set(["href", "src", "action", "formaction", "xlink:href"]);
const SCRIPT_ADDRESS = new RegExp("^[\\u0000-\\u0020]*" + [..."javascript"].join("[\\u0000-\\u0020]*") + "[\\u0000-\\u0020]*:", "i");
/** Whether a value starting with this character can be a javascript: address: a blank or control, or j. */
const mayBeScriptAddress = (c: number) => c <= 0x20 || (c | 0x20) === 0x6a;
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

/** An empty list made with the kind of elements it is to hold, so that code compiled for it stays valid. */
export function stringList(): string[] {
  const list = [""];
  list.length = 0;
  return list;
}

const isLower = (c: number) => c >= 0x61 && c <= 0x7a;
const isLetter = (c: number) => (c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const isBlank = (c: number) => c === 0x20 || c === 0x0a || c === 0x09 || c === 0x0c;
// Attribute names: [a-zA-Z_:] first, then [-a-zA-Z0-9_.:].
const isNameStart = (c: number) => isLetter(c) || c === 0x5f || c === 0x3a;
const isNameChar = (c: number) => isNameStart(c) || isDigit(c) || c === 0x2d || c === 0x2e;

/**
 * Reads body markup one token at a time. In exact mode it accepts only markup that a parse and
 * serialisation would give back unchanged, byte for byte (lower-case names, each attribute as
 * ` name="value"`, only &amp; &lt; &gt; &nbsp; &quot; where a serialiser writes them, no < or >
 * in values since engines differ on those); in loose mode any spelling of a tree it is sure
 * of. `nextExact()` and `nextLoose()` give the next token's kind, or NONE at the end; they throw
 * `Unsure`.
 */
export class MarkupScanner {
  /** The token's tag name (start and end tags). */
  tag = "";
  /** Where the token starts and ends in the source. */
  from = 0;
  to = 0;
  /** A text token's decoded text when it holds references, else null: it is `source` from `from` to `to` (loose mode). */
  decoded: string | null = null;
  /** Open elements, innermost last. */
  readonly open: string[] = stringList();
  private readonly flags: number[] = [];
  /** The pieces the markup is read from, one after another, and the one being read. */
  private readonly pieces: readonly string[];
  private piece = -1;
  private src: string;
  private pos = 0;
  // Where the next &, <, > and no-break space stand in the piece (its length when there is
  // none), each found again by one search as the reader moves past it.
  private nextAmp = -1;
  private nextLt = -1;
  private nextGt = -1;
  private nextNbsp = -1;
  private paragraphs = 0;
  private links = 0;
  private afterPre = false;
  /** Whether the token being read comes right after a <pre> start tag. */
  private textAfterPre = false;

  /**
   * `markup` may come as pieces to be read one after another, as if joined (loose mode only);
   * a token that does not end within its piece gives up.
   */
  constructor(
    markup: string | readonly string[],
    private readonly exact: boolean,
  ) {
    let pieces = typeof markup === "string" ? [markup] : markup;
    if (pieces.length !== 1 && exact) throw UNSURE;
    let returns = false;
    for (const piece of pieces) {
      if (piece.indexOf("\0") >= 0) throw UNSURE;
      if (piece.indexOf("\r") >= 0) returns = true;
    }
    if (returns) {
      if (exact) throw UNSURE;
      pieces = [pieces.join("").replace(/\r\n?/g, "\n")];
    }
    this.pieces = pieces;
    this.src = "";
    this.nextPiece();
    const src = this.src;
    // Whitespace and comments before the first content belong to the document, not its body.
    const lead = src.charCodeAt(0);
    if (lead === 0xfeff) throw UNSURE;
    if (exact && (isBlank(lead) || src.startsWith("<!--"))) throw UNSURE;
    if (!exact) {
      for (;;) {
        if (isBlank(this.src.charCodeAt(this.pos))) this.pos++;
        else if (this.src.startsWith("<!--", this.pos)) this.pos = this.commentEnd(this.pos);
        else if (this.pos < this.src.length || !this.nextPiece()) break;
      }
    }
  }

  /** Moves on to the next piece that is not empty; false at the end of the last. */
  private nextPiece(): boolean {
    const pieces = this.pieces;
    while (++this.piece < pieces.length) {
      const src = pieces[this.piece];
      if (src === "") continue;
      this.src = src;
      this.pos = 0;
      // The rare characters are looked for at once: in markup without them, the search made
      // as the reader passes one is then never run, nor compiled in unseen.
      this.nextAmp = nextIndex(src, "&", 0);
      this.nextNbsp = nextIndex(src, "\u00a0", 0);
      this.nextLt = this.nextGt = -1;
      return true;
    }
    this.piece = pieces.length;
    return false;
  }

  // The next token in each mode: a caller reading in one mode calls its own, so that code
  // compiled while it reads holds only what that mode runs, and is not thrown away when the
  // other mode's reader runs through the same methods.
  /** The next token's kind, or NONE at the end, of a reader made exact. */
  nextExact(): TokenKind | typeof NONE {
    const at = this.tokenAt();
    if (at < 0) return NONE;
    const kind = this.kindAt(at);
    return kind === TEXT ? this.exactText(at) : kind === START ? this.exactStart(at) : this.endOrComment(at, kind);
  }
  /** The next token's kind, or NONE at the end, of a reader made loose. */
  nextLoose(): TokenKind | typeof NONE {
    const at = this.tokenAt();
    if (at < 0) return NONE;
    const kind = this.kindAt(at);
    return kind === TEXT ? this.looseText(at) : kind === START ? this.looseStart(at) : this.endOrComment(at, kind);
  }

  /** What the token at `at` is, by its first characters. */
  private kindAt(at: number): TokenKind {
    const src = this.src;
    if (src.charCodeAt(at) !== 0x3c) return TEXT;
    const c = src.charCodeAt(at + 1);
    return c === 0x2f ? END : c === 0x21 ? COMMENT : START;
  }

  private endOrComment(at: number, kind: TokenKind): TokenKind {
    return kind === END ? this.readEnd(at) : this.comment(at);
  }

  /** Where the next token starts, -1 at the end. */
  private tokenAt(): number {
    if (this.pos >= this.src.length && !this.nextPiece()) {
      if (this.exact && this.open.length) throw UNSURE;
      return -1;
    }
    this.from = this.pos;
    this.textAfterPre = this.afterPre;
    this.afterPre = false;
    return this.pos;
  }

  private comment(at: number): TokenKind {
    if (!this.src.startsWith("<!--", at)) throw UNSURE;
    this.pos = this.to = this.commentEnd(at);
    return COMMENT;
  }

  /** The piece of markup the token stands in (line ends made line feeds in loose mode). */
  get source(): string {
    return this.src;
  }

  /** The value of attribute `name` of the start tag just read (the first one written), decoded. */
  attribute(name: string): string | null {
    const src = this.src;
    const spans = this.spans;
    for (let k = 0; k < this.attributes; k++) {
      const from = spans[4 * k];
      if (spans[4 * k + 1] - from !== name.length) continue;
      if (!src.startsWith(name, from) && src.slice(from, from + name.length).toLowerCase() !== name) continue;
      const valueFrom = spans[4 * k + 2];
      if (valueFrom < 0) return "";
      const decoded = decodeReferences(src.slice(valueFrom, spans[4 * k + 3]));
      if (decoded === null) throw UNSURE;
      return decoded;
    }
    return null;
  }

  // Where the start tag's attribute k has its name and value (-1 for none): 4k to 4k + 3.
  private attributes = 0;
  // Made with room for the attributes of most tags, so that writing them does not grow it.
  private readonly spans: number[] = new Array<number>(64).fill(-1);
  private span(nameFrom: number, nameTo: number, valueFrom: number, valueTo: number): void {
    const k = 4 * this.attributes++;
    this.spans[k] = nameFrom;
    this.spans[k + 1] = nameTo;
    this.spans[k + 2] = valueFrom;
    this.spans[k + 3] = valueTo;
  }

  // The parser drops a line feed right after <pre>, which a serialiser does not give back: the
  // exact reader gives up on one, the loose one leaves it out.
  private exactText(at: number): TokenKind {
    const src = this.src;
    let end = src.indexOf("<", at);
    if (end < 0) end = src.length;
    this.checkExact(at, end, false);
    if (this.textAfterPre && src.charCodeAt(at) === 0x0a) throw UNSURE;
    this.pos = this.to = end;
    this.checkTableText(at, end);
    return TEXT;
  }

  private looseText(at: number): TokenKind {
    const src = this.src;
    let end = src.indexOf("<", at);
    if (end < 0) end = src.length;
    if (this.textAfterPre && src.charCodeAt(at) === 0x0a) this.from = ++at;
    this.pos = this.to = end;
    this.checkTableText(at, end);
    if (this.nextAmp < at) this.nextAmp = nextIndex(src, "&", at);
    if (this.nextAmp >= end) this.decoded = null;
    else {
      const text = decodeReferences(src.slice(at, end));
      if (text === null) throw UNSURE;
      this.decoded = text;
    }
    return TEXT;
  }

  /** Text directly in table structure other than whitespace would be moved out of it. */
  private checkTableText(at: number, end: number): void {
    const flags = this.flags;
    if (flags.length && flags[flags.length - 1] & TABLE_HOLDER && !TABLE_TEXT.test(this.src.slice(at, end))) throw UNSURE;
  }

  private readEnd(at: number): TokenKind {
    const src = this.src;
    const open = this.open;
    const tag = open[open.length - 1];
    if (tag === undefined) throw UNSURE;
    const close = at + 2 + tag.length;
    if (src.charCodeAt(close) === 0x3e && src.startsWith(tag, at + 2)) this.pos = this.to = close + 1;
    else if (this.exact) throw UNSURE;
    else this.pos = this.to = looseEndTag(src, at, tag);
    open.pop();
    this.flags.pop();
    if (tag === "p") this.paragraphs--;
    else if (tag === "a") this.links--;
    this.tag = tag;
    return END;
  }

  private exactStart(at: number): TokenKind {
    const src = this.src;
    let i = at + 1;
    let c = src.charCodeAt(i);
    if (!isLower(c)) throw UNSURE;
    while (isLower(c) || isDigit(c)) c = src.charCodeAt(++i);
    this.named(knownTag(src, at + 1, i));
    this.pos = this.to = c === 0x3e ? i + 1 : this.exactAttributes(i);
    return this.started(this.tag);
  }

  private looseStart(at: number): TokenKind {
    const src = this.src;
    let i = at + 1;
    let c = src.charCodeAt(i);
    if (!isLetter(c)) throw UNSURE;
    let upper = false;
    while (isLower(c) || isDigit(c) || (isLetter(c) && (upper = true))) c = src.charCodeAt(++i);
    this.named(upper ? knownTagInCapitals(src, at + 1, i) : knownTag(src, at + 1, i));
    this.pos = this.to = c === 0x3e ? i + 1 : this.looseAttributes(i);
    return this.started(this.tag);
  }

  /** A start tag's name read, before its attributes. */
  private named(tag: string | undefined): void {
    if (tag === undefined) throw UNSURE;
    this.attributes = 0;
    this.tag = tag;
  }

  // A start tag just read: whether the tree stands as written, and the element opened.
  private started(tag: string): TokenKind {
    const flags = TAGS.get(tag)!;
    const open = this.open;
    const top = open.length ? this.flags[this.flags.length - 1] : 0;
    if (top & TABLE_HOLDER ? !TABLE_CHILDREN[open[open.length - 1]].includes(tag) : flags & TABLE_PART) throw UNSURE;
    if (this.paragraphs > 0 && flags & CLOSES_P) throw UNSURE;
    if (flags & HEADING && top & HEADING) throw UNSURE;
    if (tag === "a" && this.links > 0) throw UNSURE;
    if (tag === "li" || tag === "dd" || tag === "dt") {
      for (let k = open.length - 1; k >= 0; k--) {
        const o = open[k];
        if (o === "li" ? tag === "li" : (o === "dd" || o === "dt") && tag !== "li") throw UNSURE;
        if (this.flags[k] & ITEM_BARRIER) break;
      }
    }
    if (flags & VOID) return START;
    open.push(tag);
    this.flags.push(flags);
    if (tag === "p") this.paragraphs++;
    else if (tag === "a") this.links++;
    else if (tag === "pre") this.afterPre = true;
    return START;
  }

  // Attributes as a serialiser writes them; a repeated one (the parser drops it), an event
  // attribute or a javascript: address (both for the full clean-up) give up.
  private exactAttributes(i: number): number {
    const src = this.src;
    for (;;) {
      let c = src.charCodeAt(i);
      if (c === 0x3e) return i + 1;
      if (c !== 0x20) throw UNSURE;
      const nameAt = ++i;
      c = src.charCodeAt(i);
      if (!isLower(c)) throw UNSURE;
      while (isLower(c) || isDigit(c) || c === 0x2d || c === 0x5f || c === 0x2e || c === 0x3a) c = src.charCodeAt(++i);
      const nameTo = i;
      if (c !== 0x3d || src.charCodeAt(i + 1) !== 0x22) throw UNSURE;
      i += 2;
      const valueAt = i;
      i = src.indexOf('"', i);
      if (i < 0) throw UNSURE;
      if (this.nextLt < valueAt) this.nextLt = nextIndex(src, "<", valueAt);
      if (this.nextLt < i) throw UNSURE;
      this.checkExact(valueAt, i, true);
      if (src.charCodeAt(nameAt) === 0x6f && src.charCodeAt(nameAt + 1) === 0x6e) throw UNSURE;
      if (mayBeScriptAddress(src.charCodeAt(valueAt)) && this.scriptAddress(nameAt, nameTo, valueAt, i)) throw UNSURE;
      if (this.attributes > 0 && this.repeated(nameAt, nameTo)) throw UNSURE;
      this.span(nameAt, nameTo, valueAt, i);
      i++;
    }
  }

  /** Whether the attribute named from `nameAt` to `nameTo` is an address holding a javascript: one. */
  private scriptAddress(nameAt: number, nameTo: number, valueAt: number, valueTo: number): boolean {
    const src = this.src;
    return ADDRESS_ATTRIBUTES.has(src.slice(nameAt, nameTo)) && SCRIPT_ADDRESS.test(src.slice(valueAt, valueTo));
  }

  /** Whether an attribute of the tag read so far has the name from `nameAt` to `nameTo` (exact mode). */
  private repeated(nameAt: number, nameTo: number): boolean {
    const src = this.src;
    const spans = this.spans;
    const length = nameTo - nameAt;
    for (let k = 0; k < this.attributes; k++) {
      const from = spans[4 * k];
      if (spans[4 * k + 1] - from !== length) continue;
      let same = true;
      for (let j = 0; j < length && same; j++) same = src.charCodeAt(from + j) === src.charCodeAt(nameAt + j);
      if (same) return true;
    }
    return false;
  }

  // Any attribute spelling whose names and values are certain; gives the end of the tag.
  private looseAttributes(i: number): number {
    const src = this.src;
    for (;;) {
      let c = src.charCodeAt(i);
      const spaced = isBlank(c);
      while (isBlank(c)) c = src.charCodeAt(++i);
      if (c === 0x3e) return i + 1;
      if (c === 0x2f && src.charCodeAt(i + 1) === 0x3e) return i + 2;
      if (!spaced || !isNameStart(c)) throw UNSURE;
      const nameAt = i;
      while (isNameChar(c)) c = src.charCodeAt(++i);
      const nameTo = i;
      let j = i;
      while (isBlank(src.charCodeAt(j))) j++;
      if (src.charCodeAt(j) !== 0x3d) {
        this.span(nameAt, nameTo, -1, -1);
        continue;
      }
      j++;
      while (isBlank(src.charCodeAt(j))) j++;
      c = src.charCodeAt(j);
      if (c === 0x22 || c === 0x27) {
        const close = src.indexOf(c === 0x22 ? '"' : "'", j + 1);
        if (close < 0) throw UNSURE;
        this.span(nameAt, nameTo, j + 1, close);
        i = close + 1;
      } else {
        i = j;
        // Unquoted: up to a blank or >, and none of "'<=` in it.
        while (c === c && !isBlank(c) && c !== 0x3e && c !== 0x22 && c !== 0x27 && c !== 0x3c && c !== 0x3d && c !== 0x60) c = src.charCodeAt(++i);
        if (i === j || (c !== 0x3e && !isBlank(c))) throw UNSURE;
        this.span(nameAt, nameTo, j, i);
      }
    }
  }

  // Exact mode: text or an attribute value from `from` to `to` holds no > and no no-break space,
  // and only the references a serialiser writes.
  private checkExact(from: number, to: number, attribute: boolean): void {
    const src = this.src;
    if (this.nextGt < from) this.nextGt = nextIndex(src, ">", from);
    if (this.nextNbsp < from) this.nextNbsp = nextIndex(src, "\u00a0", from);
    if (this.nextGt < to || this.nextNbsp < to) throw UNSURE;
    if (this.nextAmp < from) this.nextAmp = nextIndex(src, "&", from);
    while (this.nextAmp < to) this.nextAmp = nextIndex(src, "&", this.nextAmp + exactReference(src, this.nextAmp, attribute));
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

// Where an end tag for `tag` at `at`, in any case and with blanks before its >, ends.
function looseEndTag(src: string, at: number, tag: string): number {
  let i = at + 2;
  while (isLetter(src.charCodeAt(i)) || isDigit(src.charCodeAt(i))) i++;
  if (i - at - 2 !== tag.length || src.slice(at + 2, i).toLowerCase() !== tag) throw UNSURE;
  while (isBlank(src.charCodeAt(i))) i++;
  if (src.charCodeAt(i) !== 0x3e) throw UNSURE;
  return i + 1;
}

// The length of the reference at `at` among those a serialiser writes (&quot; in attribute
// values, &lt; and &gt; in text); throws for any other.
function exactReference(src: string, at: number, attribute: boolean): number {
  if (src.startsWith("&amp;", at)) return 5;
  if (src.startsWith("&nbsp;", at)) return 6;
  if (attribute ? src.startsWith("&quot;", at) : src.startsWith("&lt;", at) || src.startsWith("&gt;", at)) return attribute ? 6 : 4;
  throw UNSURE;
}

function nextIndex(src: string, c: string, from: number): number {
  const at = src.indexOf(c, from);
  return at < 0 ? src.length : at;
}

/** Thrown where the scanner cannot be sure of the tree. */
export class Unsure extends Error {}
const UNSURE = new Unsure("markup the scanner is not sure of");
