// Replies and forwards built from a source message, the text form of a body, the emptiness test
// of a body and the rewrite of picture addresses. Markup is only ever parsed inertly (a detached
// document of DOMParser): no script runs, nothing loads, and no live node receives it.
import type { Account, Addr, MessageAttachment, MessageContent } from "../backend/types";
import { addrKey, dedupeAddrs, formatAddress } from "./addresses";
import { blobKey, parseBlobUrl } from "./blobUrls";
import { cleanQuoteMarkup } from "./clean";
import { decodeReferences, END, MarkupScanner, NONE, START, stringList, TEXT, Unsure } from "./markup";
import { formatSentDate } from "./sentDate";
import type { ComposeMode } from "./types";

const PREFIX = /^\s*(?:re|fw|fwd|aw|wg|sv|vs|antw|rif|tr|r)\s*(?:\[\d+\]|\(\d+\))?\s*:\s*/i;

export function stripSubjectPrefixes(subject: string): string {
  let s = subject;
  for (let m = PREFIX.exec(s); m; m = PREFIX.exec(s)) s = s.slice(m[0].length);
  return s.trim();
}

export function replySubject(subject: string, mode: ComposeMode): string {
  if (mode === "forward") return "Fw: " + stripSubjectPrefixes(subject);
  if (mode === "reply" || mode === "reply_all") return "Re: " + stripSubjectPrefixes(subject);
  return subject;
}

export function replyRecipients(message: MessageContent, mode: ComposeMode, own: readonly Addr[]): { to: Addr[]; cc: Addr[] } {
  if (mode !== "reply" && mode !== "reply_all") return { to: [], cc: [] };
  const sender = message.summary.from;
  const ownKeys = new Set(own.map(addrKey));
  const sentByMe = ownKeys.has(addrKey(sender));
  const base = sentByMe ? message.to : message.reply_to.length ? message.reply_to : [sender];
  if (mode === "reply") return { to: dedupeAddrs(base, sentByMe ? [] : own), cc: [] };
  let to = dedupeAddrs([...base, ...(sentByMe ? [] : message.to)], own);
  const cc = dedupeAddrs(message.cc, [...own, ...to]);
  if (to.length === 0) to = dedupeAddrs(base);
  return { to, cc };
}

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}
function escapeText(text: string): string {
  return text.replace(/[&<>]/g, (c) => ESCAPES[c]);
}

/** One paragraph per line of the text; an empty line gives an empty paragraph. */
export function textToParagraphs(text: string): string {
  return text
    .split(/\r?\n/)
    .map((line) => `<p>${escapeText(line)}</p>`)
    .join("");
}

function parseBody(html: string): HTMLElement {
  return new DOMParser().parseFromString(html, "text/html").body;
}

/** A reply's quote block, parsed and cleaned once, as the body editor takes it. */
export interface PreparedQuote {
  /** The block as it stands in the body's markup. */
  markup: string;
  /** `markup` in the pieces it was made of. */
  pieces: readonly string[];
  kind: "reply" | "forward";
  /** Its inner markup, clean: what the body editor keeps as the quote's markup. */
  html: string;
  /** The inert tree whose children are `html`, until the quote frame takes it. */
  root: Element | null;
}

// Text nodes of only a line break (and two blanks) are dropped when the body editor reads
// markup; the quote is built without them so that it is the same whichever way it arrives.
const LINE_BREAK_ONLY = /^(\n\s\s|\n)$/;
function dropLineBreakNodes(root: Element): void {
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const drop: Node[] = [];
  for (let t = walker.nextNode(); t; t = walker.nextNode()) if (t.nodeValue && LINE_BREAK_ONLY.test(t.nodeValue)) drop.push(t);
  for (const t of drop) t.parentNode!.removeChild(t);
}

// Serialised text escapes only these; other references would be written back as characters.
const SERIALISED_TEXT: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\u00a0": "&nbsp;" };

/**
 * Body markup already in serialised form, less its text nodes of only a line break: what moving
 * its parse into the quote, dropping those nodes and serialising would give, in the pieces of
 * the source it keeps. Throws `Unsure`.
 */
function serialisedWithoutLineBreaks(source: string): string[] {
  const reader = new LineBreakDropper(source);
  while (reader.readSome());
  return reader.result();
}

// A long loop is compiled while it runs, and compiled again at each place its compiled code gives
// up. The markup readers therefore take it a stretch of tokens per call, whose compiled form the
// next call picks up.
const TOKENS_PER_CALL = 256;

class LineBreakDropper {
  private readonly scan: MarkupScanner;
  private readonly pieces = stringList();
  private kept = 0;

  constructor(private readonly source: string) {
    this.scan = new MarkupScanner(source, true);
  }

  /** Reads on; false at the end. */
  readSome(): boolean {
    const scan = this.scan;
    for (let n = 0; n < TOKENS_PER_CALL; n++) {
      const kind = scan.nextExact();
      if (kind === NONE) return false;
      if (kind === TEXT && this.source.charCodeAt(scan.from) === 0x0a && scan.to - scan.from <= 13) this.lineBreak();
    }
    return true;
  }

  private lineBreak(): void {
    const scan = this.scan;
    const source = this.source;
    const text = decodeReferences(source.slice(scan.from, scan.to));
    if (text === null || !LINE_BREAK_ONLY.test(text)) return;
    if (scan.from > this.kept) this.pieces.push(source.slice(this.kept, scan.from));
    this.kept = scan.to;
  }

  result(): string[] {
    const source = this.source;
    this.pieces.push(this.kept === 0 ? source : source.slice(this.kept));
    return this.pieces;
  }
}

// The quote's inner markup written without parsing the source, in pieces, when the source is
// markup that a parse and serialisation give back unchanged and nothing in it is active; null
// otherwise.
function quoteFromSerialised(frame: HTMLElement, source: string): string[] | null {
  dropLineBreakNodes(frame);
  const outer = frame.innerHTML;
  const close = `</${frame.lastElementChild!.localName}>`;
  if (!outer.endsWith(close)) return null;
  let body: string[];
  try {
    body = serialisedWithoutLineBreaks(source);
  } catch (e) {
    if (e instanceof Unsure) return null;
    throw e;
  }
  const pieces = stringList();
  pieces.push(outer.slice(0, -close.length));
  for (const piece of body) pieces.push(piece);
  pieces.push(close);
  return pieces;
}

function quoteFrame(message: MessageContent, forward: boolean): HTMLElement {
  const rows: [string, string][] = [
    ["From", formatAddress(message.summary.from)],
    ["Sent", formatSentDate(message.summary.date)],
    ["To", message.to.map(formatAddress).join("; ")],
  ];
  if (message.cc.length) rows.push(["Cc", message.cc.map(formatAddress).join("; ")]);
  rows.push(["Subject", message.summary.subject]);
  const header = rows.map(([label, value]) => `<b>${label}:</b> ${escapeHtml(value)}`).join("<br>");
  return parseBody(
    (forward ? "<p>-------- Forwarded message --------</p>" : "") +
      `<hr><p>${header}</p>` +
      (forward ? "<div></div>" : '<blockquote type="cite"></blockquote>'),
  );
}

// Its strings are left as the concatenations they are made as: the reply is read from its pieces,
// and only a save joins it into one string (one of over about 128 KB is given memory of its own).
function preparedQuote(mode: ComposeMode, inner: readonly string[], root: Element | null): PreparedQuote {
  const kind = mode === "forward" ? "forward" : "reply";
  let html = "";
  for (const piece of inner) html += piece;
  const open = `<div data-morvane-quote="${kind}">`;
  return { markup: open + html + "</div>", pieces: [open, ...inner, "</div>"], kind, html, root };
}

/** The HTML a quote is made of: none when the message has no HTML or an empty one, as the reader reads it. */
const quotedHtml = (message: MessageContent): string | null => message.html || null;

/** The quote of a parse of the source, cleaned: the tree comes along for the quote frame. */
export function prepareQuoteByParse(message: MessageContent, mode: ComposeMode, frame = quoteFrame(message, mode === "forward")): PreparedQuote {
  // The body is parsed on its own and moved in as nodes, so that markup of the source cannot
  // close the quote.
  const source = parseBody(quotedHtml(message) ?? `<pre>${escapeHtml(message.text ?? "")}</pre>`);
  frame.lastElementChild!.append(...Array.from(source.childNodes));
  dropLineBreakNodes(frame);
  return preparedQuote(mode, [cleanQuoteMarkup(frame)], frame);
}

/**
 * A reply's or forward's quote. A source in serialised form with nothing active in it is not
 * parsed (the quote frame then parses the clean markup itself); anything else is.
 */
export function prepareQuote(message: MessageContent, mode: ComposeMode): PreparedQuote {
  const frame = quoteFrame(message, mode === "forward");
  const serialised = quotedHtml(message) ?? `<pre>${(message.text ?? "").replace(/[&<>\u00a0]/g, (c) => SERIALISED_TEXT[c])}</pre>`;
  const inner = quoteFromSerialised(frame, serialised);
  return inner !== null ? preparedQuote(mode, inner, null) : prepareQuoteByParse(message, mode, frame);
}

export function quoteHtml(message: MessageContent, mode: ComposeMode): string {
  return prepareQuote(message, mode).markup;
}

export function signatureBlock(html: string | null | undefined): string {
  return html && html.trim() ? `<div data-morvane-signature="">${html}</div>` : "";
}

export interface Reply {
  to: Addr[];
  cc: Addr[];
  subject: string;
  html: string;
  /** `html` in the pieces it was made of, to be read without joining them. */
  pieces: readonly string[];
  carry: MessageAttachment[];
  /** The quote at the end of `html`. */
  quote: PreparedQuote;
}

export function buildReply(message: MessageContent, mode: ComposeMode, account: Pick<Account, "signature_html">, own: readonly Addr[]): Reply {
  const { to, cc } = replyRecipients(message, mode, own);
  const quote = prepareQuote(message, mode);
  const carry = mode === "forward" ? [...message.attachments] : mode === "new" ? [] : message.attachments.filter((a) => a.inline);
  const head = "<p></p>" + signatureBlock(account.signature_html);
  return {
    to,
    cc,
    subject: replySubject(message.summary.subject, mode),
    html: head + quote.markup,
    pieces: [head, ...quote.pieces],
    carry,
    quote,
  };
}

const BLOCKS = new Set([
  "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote",
  "ul", "ol", "table", "hr", "section", "article", "header", "footer",
]);
const SKIPPED = new Set(["style", "script", "head"]);
const blank = (s: string) => s.trim() === "";

const QUOTE_MARKS = /^(?:> ?)+/;
// Text is read a run at a time with these: words with single blanks between them (up to a "<",
// where markup text ends), whitespace, and what is not whitespace.
const WORDS = /[^\s<]+(?: [^\s<]+)*/y;
const SPACES = /\s+/y;
const NOT_SPACES = /\S+/y;
const WEB_ADDRESS = /^https?:/i;
const RULE = "-".repeat(40);

/** Whitespace as `\s` and `trim()` know it. */
function isSpace(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

// Whether a line, starting with character `first`, is blank once its leading quote marks are
// taken off. The line's own prefix is all quote marks, so only what follows it needs looking at.
function blankBehindQuoteMarks(content: string, first: number): boolean {
  if (content === "") return true;
  if (first > 0x20 && first < 0x7f && first !== 0x3e) return false;
  return blank(content.replace(QUOTE_MARKS, ""));
}

// A string of more than about 128 KB is given pages of its own, which here costs far more than
// copying it (several ms for 1 MB); the text is joined in pieces under that and the pieces are
// concatenated, so the whole reads as one string without one big copy. Joining as the lines
// come lets them go while they are young, before a collection has to move them.
const PIECE_CHARS = 32768;

/**
 * The lines of a body's text form, fed one node at a time in document order. A line is its
 * text with each whitespace run as one blank, pieces of its own (list marks, a picture's text,
 * a link's target) with their blank-and-tab runs as one blank and other whitespace kept, and
 * the ends trimmed. It is built as it comes: runs of characters are appended as they stand,
 * whitespace waits in `gap` until something follows it.
 */
class TextForm {
  /** Lines not yet joined into `joined`, and the last of them that is not blank (-1 for none). */
  private readonly lines = stringList();
  private lastFilled = -1;
  private pendingChars = 0;
  /** The lines joined so far, or null. */
  private joined: string | null = null;
  /** Whether the last line kept is blank behind its quote marks: the next such line folds into it. */
  private lastBlank = false;
  /** Open lists, innermost last: the last number given in an ordered one, -1 for a bulleted one. */
  private readonly lists: number[] = [];
  /** The line so far, from its first character that is not whitespace to its last. */
  private line = "";
  /** The line's first character. */
  private first = 0;
  /** The whitespace after `line`, as it stands once more follows. */
  private gap = "";
  private prefix = "";

  private push(content: string, first: number): void {
    const quotedBlank = blankBehindQuoteMarks(content, first);
    if (!quotedBlank) this.keep(this.prefix + content, false);
    else if (this.lastBlank) return;
    else {
      const line = (this.prefix + content).trimEnd();
      this.keep(line, line === "");
    }
    this.lastBlank = quotedBlank;
  }
  private keep(line: string, empty: boolean): void {
    const lines = this.lines;
    if (!empty) this.lastFilled = lines.length;
    lines.push(line);
    this.pendingChars += line.length + 1;
    if (this.pendingChars >= PIECE_CHARS && this.lastFilled >= 0) this.joinLines();
  }
  // Joins the lines up to the last one that is not blank; blank lines after it wait, since the
  // text's last blank lines are dropped.
  private joinLines(): void {
    const lines = this.lines;
    const n = this.lastFilled + 1;
    const piece = n === lines.length ? lines.join("\n") : lines.slice(0, n).join("\n");
    this.joined = this.joined === null ? piece : this.joined + "\n" + piece;
    lines.splice(0, n);
    this.lastFilled = -1;
    this.pendingChars = 0;
    for (const line of lines) this.pendingChars += line.length + 1;
  }
  private endLine(): void {
    this.push(this.line, this.first);
    this.line = this.gap = "";
  }
  /** Characters `from` to `to` of `s`, none of them whitespace at either end, after the gap. */
  private word(s: string, from: number, to: number): void {
    if (this.line === "") this.first = s.charCodeAt(from);
    else if (this.gap !== "") this.line += this.gap;
    this.gap = "";
    this.line += from === 0 && to === s.length ? s : s.slice(from, to);
  }
  private space(): void {
    const gap = this.gap;
    if (this.line !== "" && (gap === "" || gap.charCodeAt(gap.length - 1) !== 0x20)) this.gap += " ";
  }
  /** Adds a piece of its own. */
  private add(piece: string): void {
    for (let i = 0; i < piece.length; ) {
      const c = piece.charCodeAt(i);
      if (!isSpace(c)) {
        NOT_SPACES.lastIndex = i;
        NOT_SPACES.test(piece);
        this.word(piece, i, NOT_SPACES.lastIndex);
        i = NOT_SPACES.lastIndex;
      } else {
        if (c === 0x20 || c === 0x09) this.space();
        else if (this.line !== "") this.gap += piece[i];
        i++;
      }
    }
  }
  /** Text, characters `from` to `to` of `s`; `to` is the end of `s` or a "<" in it. */
  text(s: string, from: number, to: number): void {
    // Most text is words with single blanks between them, and a blank at either end at most.
    if (from >= to) return;
    const lead = s.charCodeAt(from) === 0x20 ? 1 : 0;
    WORDS.lastIndex = from + lead;
    if (WORDS.test(s)) {
      const end = WORDS.lastIndex;
      if (end === to || (end === to - 1 && s.charCodeAt(end) === 0x20)) {
        if (lead) this.space();
        this.word(s, from + lead, end);
        if (end < to) this.space();
        return;
      }
    }
    this.runs(s, from, to);
  }
  /** Text in general: each whitespace run is one blank. */
  private runs(s: string, from: number, to: number): void {
    let i = from;
    while (i < to) {
      if (isSpace(s.charCodeAt(i))) {
        SPACES.lastIndex = i;
        SPACES.test(s);
        i = SPACES.lastIndex;
        this.space();
        continue;
      }
      // A "<" of decoded text is a word of its own here, which the line joins as it stands.
      WORDS.lastIndex = i;
      const end = WORDS.test(s) ? WORDS.lastIndex : i + 1;
      this.word(s, i, end);
      i = end;
    }
  }
  br(): void {
    this.endLine();
  }
  img(alt: string | null): void {
    this.add(alt ? `[image: ${alt}]` : "[image]");
  }
  hr(): void {
    if (this.line !== "") this.endLine();
    this.push(RULE, 0x2d);
  }
  /** A <pre> and the text it holds, kept line by line. */
  pre(text: string): void {
    if (this.line !== "") this.endLine();
    const pre = text.split(/\r?\n/);
    if (text.endsWith("\n")) pre.pop();
    for (const l of pre) this.push(l, l.charCodeAt(0));
  }
  /** Before an element's children; gives what `close` takes back. */
  open(tag: string): string {
    if (BLOCKS.has(tag) && this.line !== "") this.endLine();
    const outer = this.prefix;
    if (tag === "blockquote") this.prefix += "> ";
    else if (tag === "ul" || tag === "ol") this.lists.push(tag === "ol" ? 0 : -1);
    else if (tag === "li" && this.lists.length) {
      const last = this.lists.length - 1;
      const n = this.lists[last];
      if (n < 0) this.add("- ");
      else this.add(`${(this.lists[last] = n + 1)}. `);
    }
    return outer;
  }
  /** At the end of a link, before `close`: its target where that is not its text. */
  link(href: string | null, linkText: string): void {
    const target = (href ?? "").trim();
    if (!WEB_ADDRESS.test(target) || target === linkText.trim()) return;
    // " <target>", added without making that string: the target starts and ends with no whitespace.
    this.space();
    this.word("<", 0, 1);
    this.add(target);
    this.word(">", 0, 1);
  }
  /** After an element's children. */
  close(tag: string, outer: string): void {
    if (tag === "ul" || tag === "ol") this.lists.pop();
    if (BLOCKS.has(tag) && (tag === "p" || this.line !== "")) this.endLine();
    this.prefix = outer;
  }
  result(): string {
    if (this.line !== "") this.endLine();
    if (this.lastFilled >= 0) this.joinLines();
    return this.joined ?? "";
  }
}

function textFormOfTree(body: HTMLElement): string {
  const form = new TextForm();
  const walk = (node: Node): void => {
    if (node.nodeType === 3) {
      const text = node.nodeValue ?? "";
      return form.text(text, 0, text.length);
    }
    if (node.nodeType !== 1) return;
    const el = node as Element;
    const tag = el.localName;
    if (SKIPPED.has(tag)) return;
    if (tag === "br") return form.br();
    if (tag === "img") return form.img(el.getAttribute("alt"));
    if (tag === "hr") return form.hr();
    if (tag === "pre") return form.pre(el.textContent ?? "");
    const outer = form.open(tag);
    for (let child = el.firstChild; child; child = child.nextSibling) walk(child);
    if (tag === "a") form.link(el.getAttribute("href"), el.textContent ?? "");
    form.close(tag, outer);
  };
  for (let child = body.firstChild; child; child = child.nextSibling) walk(child);
  return form.result();
}

// The same walk over the markup itself, without a tree; `read` throws `Unsure` where it cannot
// tell. Its state lives in fields, and each kind of token has a method of its own, so that the
// compiled loop is neither made per call nor thrown away for a closure it has not seen.
class MarkupTextForm {
  private readonly scan: MarkupScanner;
  private readonly form = new TextForm();
  /** One entry per open element: what `close` takes back, or null inside a <pre>. */
  private readonly outers: (string | null)[] = stringList();
  /** The text of the <pre> being read, or null. */
  private pre: string | null = null;
  private preDepth = 0;
  private href: string | null = null;
  /** The text of the link being read, or null. */
  private linkText: string | null = null;

  constructor(html: string | readonly string[]) {
    this.scan = new MarkupScanner(html, false);
  }

  read(): string {
    while (this.readSome());
    // Elements left open end with the body.
    const open = this.scan.open;
    for (let i = open.length - 1; i >= 0; i--) this.end(open[i]);
    return this.form.result();
  }

  /** Reads on; false at the end. */
  private readSome(): boolean {
    const scan = this.scan;
    for (let n = 0; n < TOKENS_PER_CALL; n++) {
      const kind = scan.nextLoose();
      if (kind === NONE) return false;
      if (kind === TEXT) this.text();
      else if (kind === START) this.start(scan.tag);
      else if (kind === END) this.end(scan.tag);
    }
    return true;
  }

  private text(): void {
    const scan = this.scan;
    const decoded = scan.decoded;
    if (this.pre === null && this.linkText === null) {
      if (decoded !== null) this.form.text(decoded, 0, decoded.length);
      else this.form.text(scan.source, scan.from, scan.to);
      return;
    }
    const text = decoded ?? scan.source.slice(scan.from, scan.to);
    if (this.pre !== null) this.pre += text;
    else this.form.text(text, 0, text.length);
    if (this.linkText !== null) this.linkText += text;
  }

  private start(tag: string): void {
    const form = this.form;
    if (this.pre !== null) this.startInPre(tag);
    else if (tag === "br") form.br();
    else if (tag === "img") form.img(this.scan.attribute("alt"));
    else if (tag === "hr") form.hr();
    else if (tag === "wbr") return;
    else if (tag === "pre") {
      this.pre = "";
      this.preDepth = 1;
      this.outers.push("");
    } else {
      if (tag === "a") {
        this.href = this.scan.attribute("href");
        this.linkText = "";
      }
      this.outers.push(form.open(tag));
    }
  }

  private startInPre(tag: string): void {
    if (tag === "pre") this.preDepth++;
    if (this.outers.length < this.scan.open.length) this.outers.push(null);
  }

  private end(tag: string): void {
    const outer = this.outers.pop()!;
    if (tag === "pre" && --this.preDepth === 0) {
      this.form.pre(this.pre!);
      this.pre = null;
    } else if (outer !== null) {
      if (tag === "a") {
        this.form.link(this.href, this.linkText ?? "");
        this.href = this.linkText = null;
      }
      this.form.close(tag, outer);
    }
  }
}

/**
 * The text form read from the markup itself, or null where a parse is needed to be sure. The
 * markup may come in pieces, read as if joined.
 */
export function htmlBodyToTextWithoutParse(html: string | readonly string[]): string | null {
  try {
    return new MarkupTextForm(html).read();
  } catch (e) {
    if (e instanceof Unsure) return null;
    throw e;
  }
}

/** The text form read from a parse of the markup. */
export function htmlBodyToTextByParse(html: string): string {
  return textFormOfTree(parseBody(html));
}

/**
 * The text form of a body: paragraphs and breaks as lines, quotes with "> ", lists numbered or
 * dashed. The markup may come in pieces, read as if joined.
 */
export function htmlBodyToText(html: string | readonly string[]): string {
  return htmlBodyToTextWithoutParse(html) ?? htmlBodyToTextByParse(typeof html === "string" ? html : html.join(""));
}

function bodyIsBlank(body: HTMLElement): boolean {
  if (body.querySelector("img")) return false;
  return (body.textContent ?? "").replace(/\u00a0/g, " ").trim() === "";
}

export function isBlankHtml(html: string | null | undefined): boolean {
  if (!html) return true;
  return bodyIsBlank(parseBody(html));
}

/** Whether a body holds nothing but blanks once its signature block is taken out. */
export function isBlankWithoutSignature(html: string | null | undefined): boolean {
  if (!html) return true;
  const body = parseBody(html);
  body.querySelector("[data-morvane-signature]")?.remove();
  return bodyIsBlank(body);
}

/** Points every src="…" blob address found in the map at its mapped address. */
export function rewriteBlobUrls(html: string, map: ReadonlyMap<string, string>): string {
  if (map.size === 0) return html;
  const body = parseBody(html);
  let changed = false;
  for (const el of Array.from(body.querySelectorAll("[src]"))) {
    const ref = parseBlobUrl(el.getAttribute("src") ?? "");
    const to = ref && map.get(blobKey(ref));
    if (to) {
      el.setAttribute("src", to);
      changed = true;
    }
  }
  return changed ? body.innerHTML : html;
}
