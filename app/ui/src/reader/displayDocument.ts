// The one document that the mail frame and printing show: the message's markup cut down to what
// a sandboxed, script-less frame should hold, under the frame's own policy. Any markup is parsed
// inertly and changed as a tree; the core's own display document, written by its serialiser, is
// changed as text to the same bytes (see the end of this file).
import { emojiBaseUrl, emojifyMarkupTexts, serializeEmojified } from "../emoji/emoji";

export interface DisplayOptions {
  html?: string | null;
  text?: string | null;
  allowRemote: boolean;
  forPrint?: boolean;
  /** The emoji base; undefined takes the page's; with none (null) emoji stay text in the emoji faces. */
  emojiBase?: string | null;
  /** Style sheet URLs in place of the font style sheets of the platform. */
  fontCss?: string[];
}

const LOCAL_SOURCES = "data: blob: morvane:";

/**
 * Whether the frame may load remote content: the user's decision as the core reports it. The
 * count of blocked references says nothing of consent (a message may hold remote references the
 * core removed without finding one to count), so a message without the decision stays closed.
 */
export function frameAllowsRemote(msg: { remote_content_allowed?: boolean }): boolean {
  return msg.remote_content_allowed === true;
}

/** The frame's content security policy. */
export function displayPolicy(allowRemote: boolean): string {
  const src = allowRemote ? `${LOCAL_SOURCES} https: http:` : LOCAL_SOURCES;
  return [
    "default-src 'none'",
    `img-src ${src}`,
    `media-src ${src}`,
    "style-src 'unsafe-inline' 'self'",
    "font-src 'self' data: morvane:",
    "script-src 'none'",
    "form-action 'none'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
  ].join("; ");
}

// The interface's stacks (styles/fonts.css); the variables are not defined inside the frame, so
// the fallbacks written here are what applies until the platform's mail base sheet replaces them.
const SCRIPT_FONTS =
  '"Noto Sans", "Noto Sans Arabic", "Noto Sans Hebrew", "Morvane CJK SC", "Morvane CJK JP", "Morvane CJK KR", "Morvane CJK TC"';
const EMOJI_FONTS = '"Morvane Emoji Flags", "Segoe UI Emoji", "Apple Color Emoji", "Morvane Emoji"';
const MAIL_FONTS = `var(--font-mail, Calibri, "Morvane Calibri", Carlito, ${SCRIPT_FONTS}, ${EMOJI_FONTS}, sans-serif)`;
// Only faces the app ships before the generic: WebKitGTK takes whatever fontconfig answers for a
// missing name, and it answers proportional DejaVu Sans for "SF Mono" and Menlo.
const MONO_FONTS = 'var(--font-mono, "Morvane Consolas", "Liberation Mono", monospace)';

export function displayStyle(forPrint: boolean): string {
  return [
    "html { background: #ffffff; color: #1f1f1f; }",
    `body { margin: ${forPrint ? "0" : "16px 20px"}; font-family: ${MAIL_FONTS}, var(--font-emoji, ${EMOJI_FONTS}); font-size: 11pt; overflow-wrap: anywhere; word-break: break-word; }`,
    "img { max-width: 100%; height: auto; }",
    "table { max-width: 100%; }",
    // Plain text in a monospace face: the preview's block and the core's (a div of its own class).
    `pre.plain-text, .morvane-plain { white-space: pre-wrap; font-family: ${MONO_FONTS}; font-size: 10pt; margin: 0; }`,
    "a { color: #0f6cbd; }",
    "blockquote { margin-left: 0; }",
    // Preformatted text has no blocks of its own: each of its lines takes the direction of its text.
    "pre:not([dir]), .plain-text:not([dir]), .morvane-plain:not([dir]) { unicode-bidi: plaintext; }",
  ].join("\n");
}

export type MailPlatform = "windows" | "macos" | "linux";

/** The platform whose mail base style a page uses, from its user agent (in any letter case). */
export function mailPlatform(ua: string = typeof navigator === "undefined" ? "" : navigator.userAgent): MailPlatform {
  const u = ua.toLowerCase();
  if (u.includes("windows")) return "windows";
  if (u.includes("mac os x") || u.includes("macintosh")) return "macos";
  return "linux";
}

/** The style sheet of the faces of the front-end, from the page's own origin. */
export const FONT_FACES_SHEET = "/fonts/morvane-fonts.css";

/** The font style sheets of a mail frame, from the page's own origin: the faces, then the base style. */
export function mailFontStyleSheets(platform: MailPlatform = mailPlatform()): string[] {
  return [FONT_FACES_SHEET, `/fonts/mail-base-${platform}.css`];
}

const ENTITIES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

const WEB_ADDRESS = /https?:\/\/[^\s<>"]+/g;
const TRAILING = /[.,;:!?)\]]+$/;

/** A plain-text body as markup: escaped, with its web addresses linked, in a preformatted block. */
export function plainTextHtml(text: string): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(WEB_ADDRESS)) {
    const url = m[0].replace(TRAILING, "");
    const scheme = url.startsWith("https") ? 8 : 7;
    if (url.length <= scheme) continue;
    const at = m.index!;
    out += escapeHtml(text.slice(last, at));
    const e = escapeHtml(url);
    out += `<a href="${e}">${e}</a>`;
    last = at + url.length;
  }
  out += escapeHtml(text.slice(last));
  return `<pre class="plain-text">${out}</pre>`;
}

// ---- emoji in the message's own font lists -----------------------------------------------------
// A message's font-family replaces the frame's stack, emoji faces included, so every list the
// message writes gets the emoji faces before its generic family (the core's font map does the
// same where it has rewritten the message; a list that names the emoji face already is kept).
// The emoji face also maps the space, the digits, "#", "*", "©" and "®": where the message's own
// faces are missing it would lay those out at emoji width ("net  3 0 ."), so a text face the app
// ships, of the list's kind, goes in front of the emoji faces.

const EMOJI_FACES = ['"Morvane Emoji Flags"', '"Segoe UI Emoji"', '"Apple Color Emoji"', '"Morvane Emoji"'];
const HAS_EMOJI_FACE = /morvane emoji(?!\s*flags)/i;
const GENERIC = new Set([
  "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "ui-serif", "ui-sans-serif",
  "ui-monospace", "ui-rounded", "emoji", "math", "fangsong",
]);
const CSS_WIDE = new Set(["inherit", "initial", "unset", "revert", "revert-layer"]);
const TEXT_FACE: Record<string, string> = {
  monospace: '"Morvane Consolas"',
  "ui-monospace": '"Morvane Consolas"',
  serif: '"Morvane Times New Roman"',
  "ui-serif": '"Morvane Times New Roman"',
  cursive: '"Morvane Comic Sans MS"',
};
const MONO_NAME = /mono|courier|consol|menlo|monaco|lucida console|fixed/i;
/** The entries of a family list, as written (quotes kept), split at commas outside quotes. */
function familyEntries(list: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote = "";
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (quote) {
      cur += c;
      if (c === "\\" && i + 1 < list.length) cur += list[++i];
      else if (c === quote) quote = "";
    } else if (c === '"' || c === "'") {
      quote = c;
      cur += c;
    } else if (c === ",") {
      out.push(cur.trim());
      cur = "";
    } else cur += c;
  }
  out.push(cur.trim());
  return out.filter((e) => e !== "");
}

/**
 * A family list with a text face of the app and the emoji faces in front of its first generic
 * family (or at its end).
 */
export function withEmojiFaces(list: string): string {
  const trimmed = list.trim();
  if (trimmed === "" || CSS_WIDE.has(trimmed.toLowerCase()) || HAS_EMOJI_FACE.test(trimmed)) return list;
  const entries = familyEntries(trimmed);
  let at = entries.findIndex((e) => GENERIC.has(e.toLowerCase()));
  const generic = at < 0 ? "" : entries[at].toLowerCase();
  if (at < 0) at = entries.length;
  const text = TEXT_FACE[generic] ?? (generic === "" && entries.some((e) => MONO_NAME.test(e)) ? '"Morvane Consolas"' : '"Noto Sans"');
  const named = entries.some((e) => e.replace(/["']/g, "").toLowerCase() === text.slice(1, -1).toLowerCase());
  entries.splice(at, 0, ...(named ? [] : [text]), ...EMOJI_FACES);
  return entries.join(", ");
}

const FONT_DECL = /(^|[\s;{])(font-family|font)(\s*:\s*)([^;{}"']*(?:(?:"[^"]*"|'[^']*')[^;{}"']*)*?)(\s*!\s*important)?(\s*)(?=;|}|$)/gi;
const FONT_SHORTHAND = /^(.*?(?:\d|\.)(?:[a-z%]+)?(?:\s*\/\s*\S+)?)\s+(.+)$/is;
const IMPORTANT = /\s*!\s*important\s*$/i;
const FONT_FACE_RULE = /@font-face\s*\{[^}]*\}/gi;

function withEmojiDeclarations(css: string): string {
  return css.replace(FONT_DECL, (whole, lead: string, prop: string, colon: string, written: string, imp = "", tail: string) => {
    const cut = IMPORTANT.exec(written);
    const value = cut ? written.slice(0, cut.index) : written;
    if (cut) imp = cut[0] + imp;
    let next = value;
    if (prop.toLowerCase() === "font-family") next = withEmojiFaces(value);
    else {
      const m = FONT_SHORTHAND.exec(value.trim());
      if (m) next = `${m[1]} ${withEmojiFaces(m[2])}`;
    }
    return next === value ? whole : `${lead}${prop}${colon}${next}${imp}${tail}`;
  });
}

/** A style sheet or declaration list with the emoji faces in its font lists; @font-face rules stay. */
export function withEmojiCss(css: string): string {
  let out = "";
  let last = 0;
  for (const m of css.matchAll(FONT_FACE_RULE)) {
    out += withEmojiDeclarations(css.slice(last, m.index)) + m[0];
    last = m.index! + m[0].length;
  }
  return out + withEmojiDeclarations(css.slice(last));
}

function emojiFontLists(root: Element): void {
  for (const el of root.querySelectorAll("[style]")) {
    const v = el.getAttribute("style")!;
    const next = withEmojiCss(v);
    if (next !== v) el.setAttribute("style", next);
  }
  for (const el of root.querySelectorAll("font[face]")) {
    const v = el.getAttribute("face")!;
    const next = withEmojiFaces(v);
    if (next !== v) el.setAttribute("face", next);
  }
  for (const st of root.querySelectorAll("style")) {
    const v = st.textContent ?? "";
    const next = withEmojiCss(v);
    if (next !== v) st.textContent = next;
  }
}

// ---- cutting the message down ---------------------------------------------------------------

const DROPPED = "meta, base, link, script, iframe, object, embed, form";
const SAFE_HREF = /^(?:https?:|mailto:|#)/i;
const URL_ATTRS = new Set(["src", "srcset", "poster", "background", "lowsrc", "dynsrc", "action", "formaction", "data"]);
const REMOTE = /(?:^|[\s,(])(?:https?:)?\/\//i;
const CSS_REMOTE_URL = /url\(\s*(['"]?)\s*(?:https?:)?\/\/[^)]*\)/gi;
const CSS_IMPORT = /@import[^;]*;?/gi;

/** A URL as the browser reads it: control characters and blanks do not hide a scheme. */
function urlText(v: string): string {
  // eslint-disable-next-line no-control-regex
  return v.replace(/[\u0000-\u0020\u007f]+/g, "");
}

const SCRIPT_URL = /^(?:javascript|vbscript|data:text\/html)/i;

/** An attribute's value once cleaned (names in lower case), or null when it goes. */
function cleanAttribute(isLink: boolean, name: string, value: string, allowRemote: boolean): string | null {
  if (name.startsWith("on")) return null;
  if (name === "href" && isLink) return SAFE_HREF.test(urlText(value)) ? value : null;
  if (name === "href" || URL_ATTRS.has(name)) return SCRIPT_URL.test(urlText(value)) || (!allowRemote && REMOTE.test(value)) ? null : value;
  if (name === "style" && !allowRemote) return value.replace(CSS_REMOTE_URL, "none");
  return value;
}

function cleanElement(el: Element, allowRemote: boolean): void {
  const local = el.localName.toLowerCase();
  const isLink = local === "a" || local === "area";
  for (const attr of [...el.attributes]) {
    const next = cleanAttribute(isLink, attr.localName.toLowerCase(), attr.value, allowRemote);
    if (next === null) el.removeAttributeNode(attr);
    else if (next !== attr.value) attr.value = next;
  }
}

/** A style sheet's text once cleaned. */
function cleanStyleSheet(css: string, allowRemote: boolean): string {
  return allowRemote ? css : css.replace(CSS_IMPORT, "").replace(CSS_REMOTE_URL, "none");
}

function cleanTree(root: Element, allowRemote: boolean): void {
  for (const el of [...root.querySelectorAll(DROPPED)]) el.remove();
  cleanElement(root, allowRemote);
  for (const el of root.querySelectorAll("*")) cleanElement(el, allowRemote);
  if (!allowRemote) {
    for (const st of root.querySelectorAll("style")) {
      const css = st.textContent ?? "";
      const next = cleanStyleSheet(css, allowRemote);
      if (next !== css) st.textContent = next;
    }
  }
}

const WHOLE_DOCUMENT = /<!doctype|<(?:html|head|body)[\s/>]/i;

// Blocks whose direction comes from their own text (the first strong character), so that an
// Arabic signature under an English message is right to left on its own, and the rest is not.
const DIRECTED_BLOCKS =
  "p, div, li, dd, dt, h1, h2, h3, h4, h5, h6, blockquote, td, th, caption, section, article, header, footer, aside, address, figcaption, summary";

/**
 * Gives every block the direction of its own text, unless the block sets one itself: a
 * direction set around it (a message-wide right-to-left wrapper) no longer turns English
 * paragraphs inside it around.
 */
function directBlocks(body: Element): void {
  // Last to first: each dir=auto set makes the engine find the block's direction, a walk of its
  // text that stops at descendants with a dir of their own, so inner blocks are marked first.
  const blocks = body.querySelectorAll(DIRECTED_BLOCKS);
  for (let i = blocks.length - 1; i >= 0; i--) {
    const el = blocks[i];
    if (!el.hasAttribute("dir") && !el.classList.contains("morvane-plain")) el.setAttribute("dir", "auto");
  }
}

/** The display document of a message, as the text of a whole document. */
export function buildDisplayDocument(o: DisplayOptions): string {
  return displayDocumentOfCore(o) ?? displayDocumentOfTree(o);
}

/** The display document made on the parsed message: the way of any markup. */
export function displayDocumentOfTree(o: DisplayOptions): string {
  const parser = new DOMParser();
  const hasHtml = o.html != null && o.html !== "";
  const source = hasHtml ? o.html! : plainTextHtml(o.text ?? "");
  const msg = parser.parseFromString(WHOLE_DOCUMENT.test(source) ? source : `<!DOCTYPE html><body>${source}`, "text/html");

  const doc = parser.parseFromString("<!DOCTYPE html><html><head></head><body></body></html>", "text/html");
  const head = doc.head;
  const meta = (attrs: Record<string, string>) => {
    const m = doc.createElement("meta");
    for (const [k, v] of Object.entries(attrs)) m.setAttribute(k, v);
    head.appendChild(m);
  };
  meta({ "http-equiv": "Content-Security-Policy", content: displayPolicy(o.allowRemote) });
  meta({ charset: "utf-8" });
  meta({ name: "color-scheme", content: "light" });
  const base = doc.createElement("base");
  base.setAttribute("target", "_blank");
  head.appendChild(base);
  const style = doc.createElement("style");
  style.textContent = displayStyle(!!o.forPrint);
  head.appendChild(style);
  for (const href of o.fontCss ?? mailFontStyleSheets()) {
    const link = doc.createElement("link");
    link.setAttribute("rel", "stylesheet");
    link.setAttribute("href", href);
    head.appendChild(link);
  }

  const body = msg.body ?? msg.documentElement;
  cleanTree(msg.documentElement, o.allowRemote);
  emojiFontLists(msg.documentElement);
  for (const st of [...(msg.head?.querySelectorAll("style") ?? [])]) head.appendChild(doc.adoptNode(st));
  const nodes = [...(body?.childNodes ?? [])];
  for (const n of nodes) doc.body.appendChild(doc.adoptNode(n));
  directBlocks(doc.body);
  // Loose text directly in the body decides the body's own direction.
  doc.body.setAttribute("dir", "auto");
  const emojiBase = o.emojiBase === undefined ? emojiBaseUrl() : o.emojiBase;
  const serialise = () => "<!DOCTYPE html>" + doc.documentElement.outerHTML;
  return serializeEmojified(doc.body, emojiBase, serialise) ?? serialise();
}

// ---- the core's display document, changed as text ----------------------------------------
// The core writes its display document in one form: a head of metas, a link and style elements,
// then a body written as a browser serialises a tree (every attribute quoted; text and values
// escaped as a browser escapes them), which parses back to the same tree. So its body is changed
// as text, tag by tag, with the same changes the tree gets above, and no parse of the whole; the
// head, a few hundred bytes, goes the way of the tree. Whatever is outside that form (markup not
// from the core, an element whose content is not parsed as markup, other than a style sheet)
// takes the way of the tree instead.

const CORE_HEAD =
  /^<!DOCTYPE html><html(?: lang="[^"&<>]*")?><head>(<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="[^"&<>]*">(?:<(?:meta|link)(?: [a-z-]+="[^"&<>]*")*>|<style>[^<&]*<\/style>)*)<\/head><body>/;
const CORE_END = "</body></html>";
const TOKEN = /<([a-z][a-z0-9]*)((?: [a-z_:][a-z0-9_:.-]*="[^"]*")*)>|<\/([a-z][a-z0-9]*)>|[^<]+/y;
const ATTRIBUTE = / ([^=]+)="([^"]*)"/g;
/** Elements this way does not take: those the tree drops or parses apart, and foreign content. */
const TAKEN_BY_TREE = new Set([
  ...DROPPED.split(", "), "html", "head", "body", "frameset", "frame", "template", "textarea", "title", "xmp", "noembed",
  "noframes", "noscript", "plaintext", "listing", "image", "svg", "math",
]);
const DIRECTED = new Set(DIRECTED_BLOCKS.split(", "));
const TEXT_ENTITY = /&(?:(amp)|(lt)|(gt)|(nbsp));/g;
const OTHER_TEXT_ENTITY = /&(?!(?:amp|lt|gt|nbsp);)/;
const ATTRIBUTE_ENTITY = /&(?:(amp)|(quot)|(nbsp));/g;
const OTHER_ATTRIBUTE_ENTITY = /&(?!(?:amp|quot|nbsp);)/;
const CLASS_SPACE = /[\t\n\f\r ]+/;

const decodeText = (t: string) => t.replace(TEXT_ENTITY, (_e, amp, lt, gt) => (amp ? "&" : lt ? "<" : gt ? ">" : "\u00a0"));
const escapeText = (t: string) => t.replace(/[&<>\u00a0]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&nbsp;"));
const decodeAttribute = (v: string) => v.replace(ATTRIBUTE_ENTITY, (_e, amp, quot) => (amp ? "&" : quot ? '"' : "\u00a0"));

let anglesEscaped: boolean | undefined;
/** Whether this browser's serialisation escapes "<" and ">" in attribute values (newer ones do). */
function escapesAnglesInAttributes(): boolean {
  anglesEscaped ??= new DOMParser().parseFromString('<p title="<">', "text/html").body.innerHTML.includes("&lt;");
  return anglesEscaped;
}
function escapeAttribute(v: string): string {
  const angles = escapesAnglesInAttributes();
  return v.replace(/[&"\u00a0<>]/g, (c) =>
    c === "&" ? "&amp;" : c === '"' ? "&quot;" : c === "\u00a0" ? "&nbsp;" : !angles ? c : c === "<" ? "&lt;" : "&gt;",
  );
}

/** A start tag as the tree's changes leave it; null when its markup is outside the core's form. */
function changedStartTag(name: string, attributes: string, allowRemote: boolean, styles: Map<string, string>): string | null {
  const directed = !DIRECTED.has(name);
  if (attributes === "") return directed ? `<${name}>` : `<${name} dir="auto">`;
  return changedAttributes(name, attributes, allowRemote, styles, directed);
}

function changedAttributes(name: string, attributes: string, allowRemote: boolean, styles: Map<string, string>, directed: boolean): string | null {
  const isLink = name === "a" || name === "area";
  const angles = escapesAnglesInAttributes();
  let out = "<" + name;
  ATTRIBUTE.lastIndex = 0;
  for (let m = ATTRIBUTE.exec(attributes); m; m = ATTRIBUTE.exec(attributes)) {
    const attr = m[1];
    const written = m[2];
    if (written.includes("&") && OTHER_ATTRIBUTE_ENTITY.test(written)) return null;
    const value = written.includes("&") ? decodeAttribute(written) : written;
    let next = cleanAttribute(isLink, attr, value, allowRemote);
    if (next === null) continue;
    if (attr === "style") {
      // Mail repeats the same style on element after element: each is rewritten once.
      const style = next;
      next = styles.get(style) ?? withEmojiCss(style);
      styles.set(style, next);
    }
    else if (attr === "face" && name === "font") next = withEmojiFaces(next);
    if (attr === "dir" || (attr === "class" && next.split(CLASS_SPACE).includes("morvane-plain"))) directed = true;
    const same = next === value && !(angles && /[<>]/.test(written));
    out += ` ${attr}="${same ? written : escapeAttribute(next)}"`;
  }
  return out + (directed ? ">" : ' dir="auto">');
}

/** The body's markup with the tree's changes made; null when it is outside the core's form. */
function changedCoreBody(body: string, allowRemote: boolean, emojiBase: string | null): string | null {
  if (body.includes("\r") || body.includes("\0")) return null;
  const out: string[] = [];
  const texts: number[] = [];
  const styles = new Map<string, string>();
  const tags = new Map<string, string>();
  TOKEN.lastIndex = 0;
  while (TOKEN.lastIndex < body.length) {
    const m = TOKEN.exec(body);
    if (!m) return null;
    const [whole, name, attributes, end] = m;
    if (end !== undefined) out.push(whole);
    else if (name === undefined) {
      if (OTHER_TEXT_ENTITY.test(whole)) return null;
      texts.push(out.length);
      out.push(whole);
    } else {
      if (TAKEN_BY_TREE.has(name)) return null;
      // Start tags repeat as often as styles do: each distinct one is changed once.
      let tag = tags.get(whole);
      if (tag === undefined) {
        const changed = changedStartTag(name, attributes, allowRemote, styles);
        if (changed === null) return null;
        tags.set(whole, (tag = changed));
      }
      out.push(tag);
      if (name === "pre" && body.charCodeAt(TOKEN.lastIndex) === 10) return null;
      if (name === "style") {
        const close = body.indexOf("</style>", TOKEN.lastIndex);
        if (close < 0) return null;
        const css = body.slice(TOKEN.lastIndex, close);
        if (/<\/style/i.test(css)) return null;
        out.push(withEmojiCss(cleanStyleSheet(css, allowRemote)), "</style>");
        TOKEN.lastIndex = close + "</style>".length;
      }
    }
  }
  const emojified = emojifyMarkupTexts(texts.map((k) => out[k]), emojiBase, decodeText, escapeText);
  if (emojified) texts.forEach((k, i) => (out[k] = emojified[i]));
  return out.join("");
}

/** The display document of the core's own document, its body changed as text; null when it is not one. */
export function displayDocumentOfCore(o: DisplayOptions): string | null {
  const html = o.html;
  if (!html || !html.endsWith(CORE_END)) return null;
  const head = CORE_HEAD.exec(html);
  if (!head) return null;
  const emojiBase = o.emojiBase === undefined ? emojiBaseUrl() : o.emojiBase;
  const body = changedCoreBody(html.slice(head[0].length, html.length - CORE_END.length), o.allowRemote, emojiBase);
  if (body === null) return null;
  const shell = displayDocumentOfTree({ ...o, html: `<!DOCTYPE html><html><head>${head[1]}</head><body></body></html>` });
  const emptyBody = '<body dir="auto">' + CORE_END;
  if (!shell.endsWith(emptyBody)) return null;
  return shell.slice(0, shell.length - CORE_END.length) + body + CORE_END;
}

/** The document a frame shows after it left its own (a link or refresh inside the frame). */
export const EMPTY_DISPLAY_DOCUMENT =
  `<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="${displayPolicy(false)}"></head><body></body></html>`;
