// Replies and forwards built from a source message, the text form of a body, the emptiness test
// of a body and the rewrite of picture addresses. Markup is only ever parsed inertly (a detached
// document of DOMParser): no script runs, nothing loads, and no live node receives it.
import type { Account, Addr, MessageAttachment, MessageContent } from "../backend/types";
import { addrKey, dedupeAddrs, formatAddress } from "./addresses";
import { blobKey, parseBlobUrl } from "./backend";
import { cleanQuoteMarkup } from "./clean";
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

export function prepareQuote(message: MessageContent, mode: ComposeMode): PreparedQuote {
  const rows: [string, string][] = [
    ["From", formatAddress(message.summary.from)],
    ["Sent", formatSentDate(message.summary.date)],
    ["To", message.to.map(formatAddress).join("; ")],
  ];
  if (message.cc.length) rows.push(["Cc", message.cc.map(formatAddress).join("; ")]);
  rows.push(["Subject", message.summary.subject]);
  const header = rows.map(([label, value]) => `<b>${label}:</b> ${escapeHtml(value)}`).join("<br>");
  const forward = mode === "forward";
  // The body is parsed on its own and moved in as nodes, so that markup of the source cannot
  // close the quote.
  const source = parseBody(message.html != null ? message.html : `<pre>${escapeHtml(message.text ?? "")}</pre>`);
  const frame = parseBody(
    (forward ? "<p>-------- Forwarded message --------</p>" : "") +
      `<hr><p>${header}</p>` +
      (forward ? "<div></div>" : '<blockquote type="cite"></blockquote>'),
  );
  frame.lastElementChild!.append(...Array.from(source.childNodes));
  dropLineBreakNodes(frame);
  const html = cleanQuoteMarkup(frame);
  const kind = forward ? "forward" : "reply";
  return { markup: `<div data-morvane-quote="${kind}">${html}</div>`, kind, html, root: frame };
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
  carry: MessageAttachment[];
  /** The quote at the end of `html`. */
  quote: PreparedQuote;
}

export function buildReply(message: MessageContent, mode: ComposeMode, account: Pick<Account, "signature_html">, own: readonly Addr[]): Reply {
  const { to, cc } = replyRecipients(message, mode, own);
  const quote = prepareQuote(message, mode);
  const carry = mode === "forward" ? [...message.attachments] : mode === "new" ? [] : message.attachments.filter((a) => a.inline);
  return {
    to,
    cc,
    subject: replySubject(message.summary.subject, mode),
    html: "<p></p>" + signatureBlock(account.signature_html) + quote.markup,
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

/** The text form of a body: paragraphs and breaks as lines, quotes with "> ", lists numbered or dashed. */
export function htmlBodyToText(html: string): string {
  const lines: string[] = [];
  const lists: { ordered: boolean; n: number }[] = [];
  let buf = "";
  let prefix = "";
  const endLine = () => {
    lines.push(prefix + buf.replace(/[ \t]+/g, " ").trim());
    buf = "";
  };

  const walk = (node: Node): void => {
    if (node.nodeType === 3) {
      buf += (node.nodeValue ?? "").replace(/\s+/g, " ");
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node as Element;
    const tag = el.localName;
    if (SKIPPED.has(tag)) return;
    if (tag === "br") return endLine();
    if (tag === "img") {
      const alt = el.getAttribute("alt") ?? "";
      buf += alt ? `[image: ${alt}]` : "[image]";
      return;
    }
    if (tag === "hr") {
      if (!blank(buf)) endLine();
      buf = "-".repeat(40);
      return endLine();
    }
    const block = BLOCKS.has(tag);
    if (block && !blank(buf)) endLine();
    if (tag === "pre") {
      const text = el.textContent ?? "";
      const pre = text.split(/\r?\n/);
      if (text.endsWith("\n")) pre.pop();
      for (const l of pre) lines.push(prefix + l);
      return;
    }
    const outer = prefix;
    if (tag === "blockquote") prefix += "> ";
    if (tag === "ul" || tag === "ol") lists.push({ ordered: tag === "ol", n: 0 });
    if (tag === "li" && lists.length) {
      const list = lists[lists.length - 1];
      buf += list.ordered ? `${++list.n}. ` : "- ";
    }
    for (let child = el.firstChild; child; child = child.nextSibling) walk(child);
    if (tag === "a") {
      const href = (el.getAttribute("href") ?? "").trim();
      if (/^https?:/i.test(href) && href !== (el.textContent ?? "").trim()) buf += ` <${href}>`;
    }
    if (tag === "ul" || tag === "ol") lists.pop();
    if (block && (!blank(buf) || tag === "p")) endLine();
    prefix = outer;
  };

  for (let child = parseBody(html).firstChild; child; child = child.nextSibling) walk(child);
  if (!blank(buf)) endLine();

  const quotedBlank = (l: string) => blank(l.replace(/^(?:> ?)+/, ""));
  const folded: string[] = [];
  for (const l of lines) {
    if (quotedBlank(l)) {
      if (folded.length && quotedBlank(folded[folded.length - 1])) continue;
      folded.push(l.trimEnd());
    } else folded.push(l);
  }
  while (folded.length && blank(folded[folded.length - 1])) folded.pop();
  return folded.join("\n");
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
