// The clean-up of markup that enters the body editor: pasted or dropped HTML, the quoted
// original of a reply, link targets and picture sources. Markup is parsed inertly (a detached
// document of DOMParser): nothing in it runs or loads.
import { unemojifyHtml } from "../emoji/emoji";
import { BLOB_URL_BASE } from "./blobUrls";

const LINK_SCHEMES = /^(?:https?|mailto):/i;

/** Whether a link target may stand in a message being written: http, https or mailto only. */
export function isSafeHref(href: string | null | undefined): boolean {
  return typeof href === "string" && LINK_SCHEMES.test(href.trim());
}

/**
 * Whether a picture source may stand in a message being written: the program's blob addresses
 * (its own scheme only: an http address on loopback is a real one here),
 * the page's own blob: and data: addresses. A remote picture would be fetched while writing.
 */
export function isComposeImageSrc(src: string | null | undefined): boolean {
  if (typeof src !== "string") return false;
  const s = src.trim();
  return s.startsWith(BLOB_URL_BASE) || /^(?:blob|data):/i.test(s);
}

/** Attributes only the program's own builders may set: a paste never makes these nodes. */
const OWN_MARKERS = ["data-morvane-quote", "data-morvane-signature", "data-morvane-quote-view", "data-morvane-quote-ready"];

function parseInert(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

/**
 * Pasted or dropped HTML as the editor may take it: emoji pictures back to characters, the
 * program's quote and signature markers removed, links with another scheme unwrapped (their text
 * kept), and pictures from elsewhere replaced by their alternative text.
 */
export function cleanPastedHtml(html: string): string {
  const doc = parseInert(unemojifyHtml(html));
  for (const name of OWN_MARKERS) {
    for (const el of Array.from(doc.querySelectorAll(`[${name}]`))) el.removeAttribute(name);
  }
  for (const a of Array.from(doc.querySelectorAll("a[href]"))) {
    if (!isSafeHref(a.getAttribute("href"))) a.replaceWith(...Array.from(a.childNodes));
  }
  for (const img of Array.from(doc.querySelectorAll("img"))) {
    if (isComposeImageSrc(img.getAttribute("src"))) continue;
    const alt = img.getAttribute("alt");
    if (alt) img.replaceWith(doc.createTextNode(alt));
    else img.remove();
  }
  return doc.body.innerHTML;
}

const ACTIVE = "script, noscript, form, input, button, select, textarea, object, embed, iframe, frame, frameset, base, meta, link[rel]";

// The tree of the last quote found clean, which is exactly the parse of its markup: the quote
// frame takes it instead of parsing the same markup again.
let lastClean: { html: string; root: Element } | null = null;

/** The inert tree whose children are `html`, when it is the quote last found clean (once). */
export function takeCleanQuoteTree(html: string): Element | null {
  const last = lastClean;
  lastClean = null;
  return last && last.html === html ? last.root : null;
}

/** Offers the quote frame the tree of clean quote markup `html` (the children of `root`). */
export function offerCleanQuoteTree(html: string, root: Element): void {
  lastClean = { html, root };
}

function removeActiveElements(root: Element): boolean {
  const found = root.querySelectorAll(ACTIVE);
  for (const el of Array.from(found)) el.remove();
  return found.length > 0;
}

function removeActiveAttributes(root: Element): boolean {
  let changed = false;
  // A tree walker with a look at each element's attribute names is several times faster here
  // than the attribute lists of every element.
  const walker = (root.ownerDocument ?? document).createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
  for (let el = walker.nextNode() as Element | null; el; el = walker.nextNode() as Element | null) {
    if (!el.hasAttributes()) continue;
    for (const attr of el.getAttributeNames()) {
      const name = attr.toLowerCase();
      const jsUrl =
        (name === "href" || name === "src" || name === "action" || name === "formaction" || name === "xlink:href") &&
        /^javascript:/i.test((el.getAttribute(attr) ?? "").replace(/[\u0000-\u0020]/g, ""));
      if (name.startsWith("on") || jsUrl) {
        el.removeAttribute(attr);
        changed = true;
      }
    }
  }
  return changed;
}

/** Takes everything active out of an inert tree; whether anything was. */
function cleanQuoteTree(root: Element): boolean {
  const elements = removeActiveElements(root);
  return removeActiveAttributes(root) || elements;
}

// Serialised markup writes every attribute as ` name="value"`, with only &, " and no-break
// spaces escaped in the value: markup that matches neither holds no event attribute and no
// javascript: address (text that merely looks like one costs the full walk).
const EVENT_ATTRIBUTE = /\son[^\s"'>/=]*="/i;
const SCRIPT_ADDRESS = new RegExp([..."javascript"].join("[\\u0000-\\u0020]*") + "[\\u0000-\\u0020]*:", "i");

/**
 * The inner markup of an inert tree with nothing active left in it, the tree cleaned in place.
 * The attribute walk runs only when the serialised markup could hold something it removes.
 */
export function cleanQuoteMarkup(root: Element): string {
  removeActiveElements(root);
  const html = root.innerHTML;
  if (!EVENT_ATTRIBUTE.test(html) && !SCRIPT_ADDRESS.test(html)) return html;
  return removeActiveAttributes(root) ? root.innerHTML : html;
}

/**
 * The quoted original's markup with nothing active left in it: no script, no event attributes,
 * no forms or embedded frames. Markup that is already clean comes back unchanged, to the byte.
 */
export function cleanQuoteHtml(html: string): string {
  if (!html) return html;
  const doc = parseInert(html);
  lastClean = null;
  if (cleanQuoteTree(doc.body)) return doc.body.innerHTML;
  offerCleanQuoteTree(html, doc.body);
  return html;
}
