// The event description's own HTML cleaner: the text is parsed into an inert document and
// copied element by element through an allowlist, so nothing active survives.
const KEEP = new Set(["B", "STRONG", "I", "EM", "U", "P", "BR", "DIV", "SPAN", "UL", "OL", "LI", "A", "BLOCKQUOTE", "H1", "H2", "H3"]);
const DROP = new Set(["SCRIPT", "STYLE", "IFRAME", "OBJECT", "EMBED", "TEMPLATE"]);
const SAFE_LINK = /^(https?:|mailto:|tel:)/i;

export const safeLinkTarget = (href: string) => SAFE_LINK.test(href.trim());

function copy(from: Node, to: Node, doc: Document): void {
  for (const child of Array.from(from.childNodes)) {
    if (child.nodeType === 3) {
      to.appendChild(doc.createTextNode(child.nodeValue ?? ""));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const el = child as Element;
    const tag = el.tagName.toUpperCase();
    if (DROP.has(tag)) continue;
    if (!KEEP.has(tag)) {
      copy(el, to, doc);
      continue;
    }
    const out = doc.createElement(tag.toLowerCase());
    if (tag === "A") {
      const href = el.getAttribute("href");
      if (href && safeLinkTarget(href)) out.setAttribute("href", href.trim());
      out.setAttribute("rel", "noopener noreferrer");
      out.setAttribute("target", "_blank");
    }
    copy(el, out, doc);
    to.appendChild(out);
  }
}

function parseInert(html: string): HTMLElement {
  return new DOMParser().parseFromString(`<!doctype html><body>${html}`, "text/html").body;
}

export function cleanDescription(html: string): string {
  if (!html) return "";
  const target = document.implementation.createHTMLDocument("");
  copy(parseInert(html), target.body, target);
  return target.body.innerHTML;
}

/** Replaces an element's content by the cleaned copy of some HTML, node by node. */
export function showCleaned(el: HTMLElement, html: string): void {
  const doc = el.ownerDocument;
  const fragment = doc.createDocumentFragment();
  if (html) copy(parseInert(html), fragment, doc);
  el.replaceChildren(fragment);
}

export const escapeText = (text: string) =>
  text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/\r\n?|\n/g, "<br>");

const LINE_ENDS = new Set(["P", "DIV", "LI", "BLOCKQUOTE", "H1", "H2", "H3", "H4", "H5", "H6", "TR", "UL", "OL", "TABLE", "PRE"]);

/** The description as plain text: breaks and the ends of blocks become new lines, at most two in a row. */
export function descriptionText(html: string | null | undefined, max = 600): string {
  if (!html) return "";
  let out = "";
  const walk = (node: Node): void => {
    if (node.nodeType === 3) {
      out += (node.nodeValue ?? "").replace(/\s+/g, " ");
      return;
    }
    if (node.nodeType !== 1) return;
    const tag = (node as Element).tagName;
    if (DROP.has(tag)) return;
    if (tag === "BR") {
      out += "\n";
      return;
    }
    for (const child of Array.from(node.childNodes)) walk(child);
    if (LINE_ENDS.has(tag) && !out.endsWith("\n")) out += "\n";
  };
  walk(parseInert(html));
  return out
    .replace(/[ \t]*\n[ \t]*/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim()
    .slice(0, max);
}
