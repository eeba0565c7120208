// Emoji as the application's emoji images: which characters of a text become images, their
// URLs, and the transforms between text, HTML with images and back. Outside the desktop
// application there is no emoji base and every transform leaves its input as it is.
//
// The HTML transforms work on inert trees made by DOMParser (nothing in them runs or loads);
// mail markup is never parsed by string surgery here (emojifyMarkupTexts takes texts its caller
// has cut out of markup whose form it knows).
import { isDesktop } from "../backend/holder";
import { EMOJI_STEMS_TEXT, TEXT_DEFAULT_EMOJI_TEXT, emojiSetVersion } from "./data.generated";

export { emojiSetVersion };

/** A set made from its list on first use: most pages never look a stem up. */
class LazySet<T> implements ReadonlySet<T> {
  private made: Set<T> | null = null;
  constructor(private readonly make: () => Set<T>) {}
  private get set(): Set<T> {
    return (this.made ??= this.make());
  }
  get size(): number {
    return this.set.size;
  }
  has(value: T): boolean {
    return this.set.has(value);
  }
  forEach(fn: (value: T, again: T, set: ReadonlySet<T>) => void, thisArg?: unknown): void {
    this.set.forEach((v) => fn.call(thisArg, v, v, this));
  }
  entries(): SetIterator<[T, T]> {
    return this.set.entries();
  }
  keys(): SetIterator<T> {
    return this.set.keys();
  }
  values(): SetIterator<T> {
    return this.set.values();
  }
  [Symbol.iterator](): SetIterator<T> {
    return this.set[Symbol.iterator]();
  }
}

export const emojiStems: ReadonlySet<string> = new LazySet(() => new Set(EMOJI_STEMS_TEXT.split(" ")));
export const textDefaultEmoji: ReadonlySet<number> = new LazySet(() => new Set(TEXT_DEFAULT_EMOJI_TEXT.split(" ").map((h) => parseInt(h, 16))));

export const emojiImageStyle =
  "width:1.2em;height:1.2em;min-width:0;max-width:none;vertical-align:-0.2em;display:inline;" +
  "margin:0 .05em;padding:0;border:0;float:none";

/** A text may hold emoji only if it has one of these characters. */
const EMOJI_CHAR = /[\p{Extended_Pictographic}\p{Regional_Indicator}\p{Emoji_Modifier}\u20e3\u{e0020}-\u{e007f}]/u;

export function hasEmojiChar(text: string): boolean {
  return EMOJI_CHAR.test(text);
}

/** The base URL of the emoji images of this page, or null outside the desktop application. */
export function emojiBaseUrl(): string | null {
  if (!isDesktop()) return null;
  const ua = typeof navigator === "undefined" ? "" : navigator.userAgent;
  return ua.includes("Windows") ? "http://morvane.localhost/emoji/" : "morvane://localhost/emoji/";
}

export function emojiImageUrl(stem: string, base: string): string {
  return `${base}${stem}.svg?v=${emojiSetVersion}`;
}

/** The stem of one grapheme cluster, or null when it stays text. */
export function emojiStemOf(cluster: string): string | null {
  const cps: number[] = [];
  for (const ch of cluster) cps.push(ch.codePointAt(0)!);
  if (cps.length === 0 || cps.includes(0xfe0e)) return null;
  if (cps.length === 1 && textDefaultEmoji.has(cps[0])) return null;
  const kept = cps.filter((cp) => cp !== 0xfe0f);
  if (kept.length === 0) return null;
  const stem = kept.map((cp) => cp.toString(16).padStart(4, "0")).join("_");
  return emojiStems.has(stem) ? stem : null;
}

export interface EmojiPart {
  emoji: string;
  stem: string;
}
export type EmojiSegment = string | EmojiPart;

let segmenter: Intl.Segmenter | null | undefined;
function graphemes(): Intl.Segmenter | null {
  if (segmenter === undefined) {
    segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
  }
  return segmenter;
}

/** The extended grapheme clusters of a text (the whole text when there is no segmenter). */
export function splitGraphemes(text: string): string[] {
  const seg = graphemes();
  if (!seg) return [text];
  return Array.from(seg.segment(text), (s) => s.segment);
}

/** The text as plain runs and emoji parts, in order; one run when there is no emoji part. */
export function segmentEmoji(text: string): EmojiSegment[] {
  const seg = graphemes();
  if (!seg || !EMOJI_CHAR.test(text)) return [text];
  const out: EmojiSegment[] = [];
  let run = "";
  for (const { segment } of seg.segment(text)) {
    const stem = EMOJI_CHAR.test(segment) ? emojiStemOf(segment) : null;
    if (stem) {
      if (run) out.push(run);
      run = "";
      out.push({ emoji: segment, stem });
    } else run += segment;
  }
  if (run || out.length === 0) out.push(run);
  return out;
}

const ATTR_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
function escapeAttr(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ATTR_ESCAPES[c]);
}

function imageMarkup(part: EmojiPart, base: string): string {
  return (
    `<img class="emoji" draggable="false" alt="${escapeAttr(part.emoji)}" ` +
    `src="${escapeAttr(emojiImageUrl(part.stem, base))}" style="${emojiImageStyle}">`
  );
}

/**
 * A piece of HTML text with each emoji replaced by its image element. The text is markup
 * already (as it stands between tags): only the emoji are touched.
 */
export function emojifyText(text: string, base: string): string {
  const parts = segmentEmoji(text);
  if (parts.length === 1 && typeof parts[0] === "string") return text;
  return parts.map((p) => (typeof p === "string" ? p : imageMarkup(p, base))).join("");
}

// ---- trees ---------------------------------------------------------------------------------

const XHTML = "http://www.w3.org/1999/xhtml";
/** Elements whose text is not text content of the page (raw text, RCDATA, legacy containers). */
const SKIP = new Set(["style", "script", "title", "textarea", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext", "template"]);

function textNodesWithEmoji(root: Node): Text[] {
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, 0x4 /* SHOW_TEXT */);
  const out: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!EMOJI_CHAR.test(n.nodeValue ?? "")) continue;
    let skip = false;
    for (let p = n.parentElement; p; p = p.parentElement) {
      if (p.namespaceURI !== XHTML || SKIP.has(p.localName)) {
        skip = true;
        break;
      }
    }
    if (!skip) out.push(n as Text);
  }
  return out;
}

/**
 * Without emoji images an emoji stays text, in a span drawn by the emoji faces first. Chromium
 * keeps the boxes of emoji it laid out in a list led by an installed face (Calibri as Carlito)
 * before the emoji face's part had loaded; in a list led by the emoji face they are drawn once
 * it arrives.
 */
export const EMOJI_TEXT_CLASS = "emoji-text";
export const emojiTextStyle =
  'font-family:"Morvane Emoji Flags","Segoe UI Emoji","Apple Color Emoji","Morvane Emoji"';

const FLAG = /^(?:\p{Regional_Indicator}{2}|\u{1f3f4}[\u{e0020}-\u{e007e}]+\u{e007f})$/u;

/** The stem of a cluster drawn as emoji text: that of its image, else "flag" for a flag (which has no image). */
function textEmojiStemOf(cluster: string): string | null {
  return emojiStemOf(cluster) ?? (FLAG.test(cluster) ? "flag" : null);
}

function emojiTextElement(doc: Document, emoji: string): HTMLElement {
  const span = doc.createElement("span");
  span.setAttribute("class", EMOJI_TEXT_CLASS);
  span.setAttribute("style", emojiTextStyle);
  span.textContent = emoji;
  return span;
}

/** The element an emoji becomes: its image below `base`, or its text in the emoji faces (null). */
function emojiMaker(doc: Document, base: string | null): (emoji: string, stem: string) => Element {
  if (base === null) return (emoji) => emojiTextElement(doc, emoji);
  // Copies of one image element: its attributes are made and parsed once.
  const model = emojiImageElement(doc, { emoji: "", stem: "" }, base);
  return (emoji, stem) => {
    const img = model.cloneNode(false) as Element;
    img.setAttribute("alt", emoji);
    img.setAttribute("src", emojiImageUrl(stem, base));
    return img;
  };
}

/** Makes the image element of an emoji part in a document. */
export function emojiImageElement(doc: Document, part: EmojiPart, base: string): HTMLImageElement {
  const img = doc.createElement("img");
  img.setAttribute("class", "emoji");
  img.setAttribute("draggable", "false");
  img.setAttribute("alt", part.emoji);
  img.setAttribute("src", emojiImageUrl(part.stem, base));
  img.setAttribute("style", emojiImageStyle);
  return img;
}

interface EmojiRange {
  from: number;
  to: number;
  stem: string;
}

/**
 * The emoji of each text, as segmentEmoji finds them, with one segmentation for all texts: a
 * line feed between two texts is a grapheme break on both sides, and only the clusters holding
 * an emoji character are looked at (making an iterator per short text costs more than the text).
 */
function emojiRangesOf(texts: readonly string[], seg: Intl.Segmenter, stemOf: (cluster: string) => string | null): EmojiRange[][] {
  const out: EmojiRange[][] = texts.map(() => []);
  const joined = texts.join("\n");
  const segments = seg.segment(joined);
  const scan = new RegExp(EMOJI_CHAR.source, "gu");
  let piece = 0;
  let start = 0;
  for (let m = scan.exec(joined); m; m = scan.exec(joined)) {
    while (m.index > start + texts[piece].length) start += texts[piece++].length + 1;
    const cluster = segments.containing(m.index)!;
    const end = cluster.index + cluster.segment.length;
    scan.lastIndex = end;
    const stem = stemOf(cluster.segment);
    if (stem) out[piece].push({ from: cluster.index - start, to: end - start, stem });
  }
  return out;
}

/**
 * Replaces the emoji of the text content below `root` (in its own document) by images, or with
 * no base by spans of emoji text.
 */
export function emojifyTree(root: Node, base: string | null): number {
  const seg = graphemes();
  const nodes = textNodesWithEmoji(root);
  if (!seg || nodes.length === 0) return 0;
  const doc = root.ownerDocument ?? (root as Document);
  const texts = nodes.map((n) => n.nodeValue ?? "");
  const ranges = emojiRangesOf(texts, seg, base === null ? textEmojiStemOf : emojiStemOf);
  const make = emojiMaker(doc, base);
  let count = 0;
  nodes.forEach((node, k) => {
    const found = ranges[k];
    if (found.length === 0) return;
    const text = texts[k];
    const frag = doc.createDocumentFragment();
    let at = 0;
    for (const r of found) {
      if (r.from > at) frag.appendChild(doc.createTextNode(text.slice(at, r.from)));
      frag.appendChild(make(text.slice(r.from, r.to), r.stem));
      at = r.to;
      count++;
    }
    if (at < text.length) frag.appendChild(doc.createTextNode(text.slice(at)));
    node.parentNode!.replaceChild(frag, node);
  });
  return count;
}

/**
 * The texts of a tree's text nodes (outside raw-text elements), each given as its serialised
 * markup, with their emoji as the serialised elements emojifyTree makes of them: what the
 * serialisation of that tree writes for each text. `decode` reads a markup text as the node's
 * value, `escape` writes a value as markup. Null when no text holds an emoji; a text without
 * one is given back as it is.
 */
export function emojifyMarkupTexts(
  markup: readonly string[],
  base: string | null,
  decode: (markup: string) => string,
  escape: (text: string) => string,
): string[] | null {
  const seg = graphemes();
  const which: number[] = [];
  markup.forEach((m, k) => {
    if (EMOJI_CHAR.test(m)) which.push(k);
  });
  if (!seg || which.length === 0) return null;
  const texts = which.map((k) => decode(markup[k]));
  const ranges = emojiRangesOf(texts, seg, base === null ? textEmojiStemOf : emojiStemOf);
  const make = emojiMaker(new DOMParser().parseFromString("", "text/html"), base);
  const elements = new Map<string, string>();
  const out = [...markup];
  let any = false;
  which.forEach((k, i) => {
    const found = ranges[i];
    if (found.length === 0) return;
    any = true;
    const text = texts[i];
    let s = "";
    let at = 0;
    for (const r of found) {
      const alt = text.slice(r.from, r.to);
      let m = elements.get(alt);
      if (m === undefined) {
        m = make(alt, r.stem).outerHTML;
        elements.set(alt, m);
      }
      s += escape(text.slice(at, r.from)) + m;
      at = r.to;
    }
    out[k] = s + escape(text.slice(at));
  });
  return any ? out : null;
}

/** Stands for one emoji image in a serialised tree (a private-use character). */
const MARK = "\ue000";

/**
 * What `serialise` gives for the tree below `root` once its emoji are images (with no base,
 * emoji text spans), as emojifyTree makes them, without building them: each emoji of a text
 * becomes one mark character, the tree is serialised once, and each mark is replaced by the
 * markup of its element, serialised from a real one. Serialisation writes the mark as it is and
 * keeps document order, so the result is that of the tree with the elements. A mark that the
 * document held itself shows up as one mark too many; then the elements are built after all.
 * The tree's texts are put back afterwards (or, in that rare case, the tree is left with its
 * elements). Null, with nothing serialised, when no text holds an emoji.
 */
export function serializeEmojified(root: Node, base: string | null, serialise: () => string): string | null {
  const seg = graphemes();
  const nodes = seg ? textNodesWithEmoji(root) : [];
  if (!seg || nodes.length === 0) return null;
  const doc = root.ownerDocument ?? (root as Document);
  const texts = nodes.map((n) => n.nodeValue ?? "");
  const ranges = emojiRangesOf(texts, seg, base === null ? textEmojiStemOf : emojiStemOf);
  const make = emojiMaker(doc, base);
  const markup = new Map<string, string>();
  const images: string[] = [];
  const marked: number[] = [];
  nodes.forEach((node, k) => {
    const found = ranges[k];
    if (found.length === 0) return;
    const text = texts[k];
    let out = "";
    let at = 0;
    for (const r of found) {
      const alt = text.slice(r.from, r.to);
      let m = markup.get(alt);
      if (m === undefined) {
        m = make(alt, r.stem).outerHTML;
        markup.set(alt, m);
      }
      images.push(m);
      out += text.slice(at, r.from) + MARK;
      at = r.to;
    }
    node.nodeValue = out + text.slice(at);
    marked.push(k);
  });
  if (images.length === 0) return null;
  const pieces = serialise().split(MARK);
  for (const k of marked) nodes[k].nodeValue = texts[k];
  if (pieces.length !== images.length + 1) {
    emojifyTree(root, base);
    return serialise();
  }
  let out = pieces[0];
  for (let i = 0; i < images.length; i++) out += images[i] + pieces[i + 1];
  return out;
}

const WHOLE_DOCUMENT = /<!doctype|<(?:html|head|body)[\s/>]/i;

interface Parsed {
  doc: Document;
  whole: boolean;
  doctype: boolean;
}

/** Parses HTML inertly; a fragment is kept whole inside the body (style and meta included). */
function parseInert(html: string): Parsed {
  const whole = WHOLE_DOCUMENT.test(html);
  const parser = new DOMParser();
  const doc = parser.parseFromString(whole ? html : `<!DOCTYPE html><body>${html}`, "text/html");
  return { doc, whole, doctype: whole && doc.doctype != null };
}

function serialize(p: Parsed): string {
  if (!p.whole) return p.doc.body.innerHTML;
  return (p.doctype ? "<!DOCTYPE html>" : "") + p.doc.documentElement.outerHTML;
}

/** An HTML document or fragment with the emoji of its text content as images. */
export function emojifyHtml(html: string, base: string | null = emojiBaseUrl()): string {
  if (!base || !graphemes() || !EMOJI_CHAR.test(html)) return html;
  const p = parseInert(html);
  return serializeEmojified(p.doc.documentElement, base, () => serialize(p)) ?? html;
}

const EMOJI_SRC = /morvane:\/\/localhost\/emoji\/|http:\/\/morvane\.localhost\/emoji\//i;

export function isEmojiImage(img: Element): boolean {
  if (EMOJI_SRC.test(img.getAttribute("src") ?? "")) return true;
  const cls = (img.getAttribute("class") ?? "").split(/\s+/);
  return cls.includes("emoji") && !!img.getAttribute("alt");
}

/** The reverse: each emoji image becomes the text of its alt (one without alt is dropped). */
export function unemojifyHtml(html: string): string {
  if (!/emoji/i.test(html)) return html;
  const p = parseInert(html);
  let changed = false;
  for (const img of [...p.doc.querySelectorAll("img")]) {
    if (!isEmojiImage(img)) continue;
    const alt = img.getAttribute("alt");
    if (alt) img.replaceWith(p.doc.createTextNode(alt));
    else img.remove();
    changed = true;
  }
  return changed ? serialize(p) : html;
}

// ---- copying -------------------------------------------------------------------------------

/** A copy handler that puts the emoji characters, not their images, on the clipboard. */
export function emojiCopyHandler(e: ClipboardEvent): void {
  if (e.defaultPrevented || !e.clipboardData) return;
  // Node types, not instanceof: the event may come from another document than the page's.
  const asDoc = (n: unknown): Document | null => {
    const node = n as Node | null;
    if (!node || typeof node.nodeType !== "number") return null;
    return node.nodeType === 9 ? (node as Document) : node.ownerDocument;
  };
  const doc = asDoc(e.target) ?? asDoc(e.currentTarget);
  const sel = doc?.getSelection();
  if (!doc || !sel || sel.rangeCount === 0 || sel.isCollapsed) return;
  const block = doc.createElement("div");
  for (let i = 0; i < sel.rangeCount; i++) block.appendChild(sel.getRangeAt(i).cloneContents());
  const images = [...block.querySelectorAll("img.emoji")].filter((img) => img.getAttribute("alt"));
  if (images.length === 0) return;
  for (const img of images) img.replaceWith(doc.createTextNode(img.getAttribute("alt")!));
  block.setAttribute("style", "position:fixed;left:-99999px;top:0;white-space:pre-wrap");
  doc.body.appendChild(block);
  const plain = block.innerText;
  block.remove();
  block.removeAttribute("style");
  e.clipboardData.setData("text/html", block.innerHTML);
  e.clipboardData.setData("text/plain", plain);
  e.preventDefault();
}
