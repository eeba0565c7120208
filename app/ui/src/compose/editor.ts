// The body editor's document: which nodes and marks a message may hold, the quoted original and
// the signature as nodes of their own, inline pictures that never load from elsewhere, emoji
// drawn as pictures, the document keys, and the handle through which the controller reads and
// changes the body.
import { Editor, Extension, mergeAttributes, Node, type AnyExtension, type EditorOptions } from "@tiptap/core";
import Image from "@tiptap/extension-image";
import Link from "@tiptap/extension-link";
import { BackgroundColor, Color, FontFamily, FontSize, TextStyle } from "@tiptap/extension-text-style";
import { Placeholder } from "@tiptap/extensions";
import { DOMParser as PMDOMParser, DOMSerializer, type Node as PMNode, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey, Selection as PMSelection, TextSelection, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView, type NodeView } from "@tiptap/pm/view";
import StarterKit from "@tiptap/starter-kit";
import { EMOJI_TEXT_CLASS, emojiBaseUrl, emojiImageUrl, emojiTextStyle, segmentEmoji, serializeEmojified } from "../emoji/emoji";
import { FONT_FACES_SHEET } from "../reader/displayDocument";
import { FRAME_SANDBOX, listenToFrame, asFrameDocument } from "../reader/frameChannel";
import { cleanPastedHtml, cleanQuoteHtml, isComposeImageSrc, isSafeHref, offerCleanQuoteTree, takeCleanQuoteTree } from "./clean";
import type { EditorHandle, Selection } from "./controller";
import { signatureBlock, type PreparedQuote } from "./reply";

export const PLACEHOLDER = "Write your message…";

/** The quote frame's own policy: nothing remote, nothing that runs; the app's own faces. */
export const QUOTE_FRAME_POLICY =
  "default-src 'none'; img-src morvane: data: blob:; media-src morvane:; " +
  "style-src 'unsafe-inline' 'self'; font-src 'self' morvane: data:; script-src 'none'; form-action 'none'; " +
  "frame-src 'none'; object-src 'none'; base-uri 'none'";

// The quoted mail is shown on light paper in either theme, as the reading pane shows mail: its
// own colours and backgrounds were chosen for that, and a theme's light text would sit on them.
const QUOTE_FRAME_STYLE =
  "html,body{margin:0;padding:0;overflow:hidden}" +
  "html{background:#ffffff;color-scheme:light}" +
  // A shipped text face before the emoji faces, which also map the space and the digits.
  'body{font:14px/1.45 Selawik,"Segoe UI",system-ui,"Noto Sans","Morvane Emoji Flags","Morvane Emoji",sans-serif;color:#1b1b1b}' +
  "blockquote{margin:0 0 0 .5em;border-left:2px solid #9bb7e0;padding-left:.8em}" +
  "hr{border:0;border-top:1px solid #d0d7de;margin:.6em 0}" +
  "img{max-width:100%}" +
  // A plain-text original arrives as one preformatted block: its lines wrap at the frame's width.
  "pre{white-space:pre-wrap;overflow-wrap:anywhere}";

// Markup is built and serialised in a document of its own, which loads and runs nothing.
let inert: Document | null = null;
function inertDocument(): Document {
  if (!inert) inert = document.implementation.createHTMLDocument("");
  return inert;
}

function parseInertBody(html: string): HTMLElement {
  return new DOMParser().parseFromString(html, "text/html").body;
}

export function quoteLabel(kind: string): string {
  return kind === "forward" ? "Forwarded message" : "Quoted message";
}

/** The document of the quote frame: the quote's markup, its picture addresses resolved. */
export function quoteFrameDocument(html: string, resolveUrl: (url: string) => string, emojiBase: string | null = emojiBaseUrl()): string {
  return frameDocumentOf(takeCleanQuoteTree(html) ?? parseInertBody(html), resolveUrl, emojiBase);
}

function frameDocumentOf(body: Element, resolveUrl: (url: string) => string, emojiBase: string | null): string {
  for (const el of Array.from(body.querySelectorAll("[src]"))) el.setAttribute("src", resolveUrl(el.getAttribute("src") ?? ""));
  const inner = serializeEmojified(body, emojiBase, () => body.innerHTML) ?? body.innerHTML;
  const escapedPolicy = QUOTE_FRAME_POLICY.replace(/"/g, "&quot;");
  return asFrameDocument(
    '<!doctype html><html><head><meta charset="utf-8">' +
      `<meta http-equiv="Content-Security-Policy" content="${escapedPolicy}">` +
      `<base target="_blank"><style>${QUOTE_FRAME_STYLE}</style><link rel="stylesheet" href="${FONT_FACES_SHEET}"></head>` +
      `<body>${inner}</body></html>`,
  );
}

/**
 * The quote frame's documents are built and loaded after the view that asked for them has been
 * made, so that a body with a long quote is editable first; quoteFramesLoaded() resolves once
 * every frame asked for so far has its document.
 */
const framesWaiting = new Set<() => void>();
let framesTimer: ReturnType<typeof setTimeout> | null = null;
let framesDone: Promise<void> | null = null;
let framesResolve: (() => void) | null = null;

function loadFrameLater(load: () => void): () => void {
  framesWaiting.add(load);
  framesTimer ??= setTimeout(() => {
    framesTimer = null;
    const due = [...framesWaiting];
    framesWaiting.clear();
    for (const f of due) f();
    framesResolve?.();
    framesResolve = null;
    framesDone = null;
  }, 0);
  return () => framesWaiting.delete(load);
}

export function quoteFramesLoaded(): Promise<void> {
  if (!framesTimer) return Promise.resolve();
  framesDone ??= new Promise((resolve) => (framesResolve = resolve));
  return framesDone;
}

class QuoteView implements NodeView {
  dom: HTMLElement;
  private frame: HTMLIFrameElement;
  private label: HTMLElement;
  private remove: HTMLButtonElement;
  private cancelLoad: (() => void) | null = null;
  private stopListening: () => void;

  constructor(
    private node: PMNode,
    private readonly editor: Editor,
    private readonly getPos: () => number | undefined,
    private readonly resolveUrl: (url: string) => string,
  ) {
    const dom = document.createElement("div");
    dom.className = "mv-quote";
    dom.contentEditable = "false";
    const bar = document.createElement("div");
    bar.className = "mv-quote-bar";
    this.label = document.createElement("span");
    this.remove = document.createElement("button");
    this.remove.type = "button";
    this.remove.className = "mv-quote-remove";
    this.remove.textContent = "Remove";
    this.remove.title = "Remove the quoted message";
    this.remove.addEventListener("mousedown", (e) => e.preventDefault());
    this.remove.addEventListener("click", (e) => {
      e.preventDefault();
      const pos = this.getPos();
      if (pos === undefined) return;
      this.editor
        .chain()
        .focus()
        .command(({ tr }) => {
          tr.delete(pos, pos + this.node.nodeSize);
          return true;
        })
        .run();
    });
    bar.append(this.label, this.remove);
    this.frame = document.createElement("iframe");
    this.frame.className = "mv-quote-frame";
    this.frame.setAttribute("sandbox", FRAME_SANDBOX);
    this.frame.tabIndex = -1;
    // The frame tells its height when it has loaded and again as its pictures arrive.
    this.stopListening = listenToFrame(this.frame, (m) => {
      if (m.kind === "size") this.frame.style.height = `${Math.max(60, Math.ceil(m.height))}px`;
    });
    // The frame joins the view with its first document (an inserted frame starts a document
    // of its own at once).
    dom.append(bar);
    this.dom = dom;
    this.render();
  }

  private render(): void {
    const kind = String(this.node.attrs.kind);
    const label = quoteLabel(kind);
    this.dom.setAttribute("data-morvane-quote-view", kind);
    this.label.textContent = label;
    this.frame.title = label;
    // The prepared tree is taken now: it is let go once the editor has been made.
    const html = String(this.node.attrs.html);
    const tree = takeCleanQuoteTree(html);
    this.cancelLoad?.();
    this.cancelLoad = loadFrameLater(() => {
      this.cancelLoad = null;
      this.frame.srcdoc = frameDocumentOf(tree ?? parseInertBody(html), this.resolveUrl, emojiBaseUrl());
      if (!this.frame.parentNode) this.dom.append(this.frame);
    });
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    const same = node.attrs.html === this.node.attrs.html && node.attrs.kind === this.node.attrs.kind;
    this.node = node;
    if (!same) this.render();
    return true;
  }

  stopEvent(event: Event): boolean {
    return event.target instanceof globalThis.Node && this.remove.contains(event.target);
  }

  ignoreMutation(): boolean {
    return true;
  }

  destroy(): void {
    this.stopListening();
    this.cancelLoad?.();
    this.cancelLoad = null;
  }
}

export interface QuoteOptions {
  resolveUrl: (url: string) => string;
}

// While a body editor is made from a prepared quote: the quote's clean markup, which the block
// marked QUOTE_READY stands for.
const QUOTE_READY = "data-morvane-quote-ready";
let readyQuote: string | null = null;

/**
 * A body editor on `html`. A prepared quote found in it is not parsed again: an empty block
 * stands in for it and takes the quote's clean markup, and the quote frame gets its tree.
 */
export function createBodyEditor(options: Partial<EditorOptions>, html: string, quote: PreparedQuote | null | undefined): Editor {
  const at = quote ? html.indexOf(quote.markup) : -1;
  if (!quote || at < 0) return new Editor({ ...options, content: html });
  const stand = `<div data-morvane-quote="${quote.kind}" ${QUOTE_READY}=""></div>`;
  readyQuote = quote.html;
  if (quote.root) offerCleanQuoteTree(quote.html, quote.root);
  quote.root = null;
  try {
    return new Editor({ ...options, content: html.slice(0, at) + stand + html.slice(at + quote.markup.length) });
  } finally {
    readyQuote = null;
    takeCleanQuoteTree(""); // a tree the quote frame did not take is let go
  }
}

export const QuotedOriginal = Node.create<QuoteOptions>({
  name: "quotedOriginal",
  group: "block",
  atom: true,
  selectable: true,
  draggable: false,
  addOptions() {
    return { resolveUrl: (url: string) => url };
  },
  addAttributes() {
    return {
      kind: { default: "reply", parseHTML: (el) => el.getAttribute("data-morvane-quote") || "reply", renderHTML: () => ({}) },
      html: {
        default: "",
        parseHTML: (el) => (readyQuote !== null && el.hasAttribute(QUOTE_READY) ? readyQuote : cleanQuoteHtml(el.innerHTML)),
        renderHTML: () => ({}),
      },
    };
  },
  parseHTML() {
    return [{ tag: "div[data-morvane-quote]", priority: 1000 }];
  },
  renderHTML({ node }) {
    const div = inertDocument().createElement("div");
    div.setAttribute("data-morvane-quote", String(node.attrs.kind));
    div.append(...Array.from(parseInertBody(String(node.attrs.html)).childNodes));
    return div;
  },
  addNodeView() {
    return ({ node, editor, getPos }) => new QuoteView(node, editor, getPos, this.options.resolveUrl);
  },
});

export const SignatureNode = Node.create({
  name: "signature",
  group: "block",
  content: "block+",
  defining: true,
  isolating: true,
  parseHTML() {
    return [{ tag: "div[data-morvane-signature]", priority: 1000 }];
  },
  renderHTML() {
    return ["div", { "data-morvane-signature": "" }, 0];
  },
});

interface ImageOptions {
  resolveUrl: (url: string) => string;
}

/** Inline pictures of the program's own addresses; any other source is not taken from markup. */
export const ComposeImage = Image.extend<ImageOptions & { inline: boolean; allowBase64: boolean; HTMLAttributes: Record<string, unknown>; resize: false }>({
  addOptions() {
    return { inline: true, allowBase64: false, HTMLAttributes: {}, resize: false, resolveUrl: (url: string) => url };
  },
  parseHTML() {
    return [
      {
        tag: "img[src]",
        getAttrs: (el) => {
          const src = (el as HTMLElement).getAttribute("src") ?? "";
          return isComposeImageSrc(src) && !/^\s*data:/i.test(src) ? null : false;
        },
      },
    ];
  },
  addNodeView() {
    const resolve = this.options.resolveUrl;
    return ({ node }) => {
      const img = document.createElement("img");
      const apply = (n: PMNode) => {
        const src = n.attrs.src as string | null;
        if (src && isComposeImageSrc(src)) img.src = resolve(src);
        else img.removeAttribute("src");
        for (const k of ["alt", "title", "width"] as const) {
          const v = n.attrs[k];
          if (v == null) img.removeAttribute(k);
          else img.setAttribute(k, String(v));
        }
      };
      apply(node);
      return {
        dom: img,
        update(n: PMNode) {
          if (n.type !== node.type) return false;
          apply(n);
          return true;
        },
      };
    };
  },
});

// ---- emoji pictures -------------------------------------------------------------------------

export const emojiKey = new PluginKey<DecorationSet>("morvaneEmoji");

/**
 * How an emoji of the text is drawn: over its picture below `base`, or with no base as text in
 * the emoji faces (an emoji laid out in the editor's own faces before the emoji face loaded
 * would stay a box in Chromium).
 */
function emojiDecorationAttrs(stem: string, base: string | null): { class: string; style?: string } {
  return base === null ? { class: EMOJI_TEXT_CLASS, style: emojiTextStyle } : { class: "mv-emoji", style: `background-image:url("${emojiImageUrl(stem, base)}")` };
}

function blockDecorations(block: PMNode, pos: number, base: string | null, out: Decoration[]): void {
  block.forEach((child, offset) => {
    if (!child.isText || !child.text) return;
    const parts = segmentEmoji(child.text);
    if (parts.length === 1 && typeof parts[0] === "string") return;
    let at = pos + 1 + offset;
    for (const p of parts) {
      if (typeof p === "string") {
        at += p.length;
        continue;
      }
      out.push(Decoration.inline(at, at + p.emoji.length, emojiDecorationAttrs(p.stem, base)));
      at += p.emoji.length;
    }
  });
}

function decorateRange(doc: PMNode, from: number, to: number, base: string | null): Decoration[] {
  const out: Decoration[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.isTextblock) {
      blockDecorations(node, pos, base, out);
      return false;
    }
    return true;
  });
  return out;
}

/** The ranges of the new document that a transaction changed. */
function changedRanges(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = [];
  tr.mapping.maps.forEach((map, i) => {
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      let from = newStart;
      let to = newEnd;
      for (let j = i + 1; j < tr.mapping.maps.length; j++) {
        from = tr.mapping.maps[j].map(from, -1);
        to = tr.mapping.maps[j].map(to, 1);
      }
      ranges.push([from, to]);
    });
  });
  return ranges;
}

export const MorvaneEmoji = Extension.create<{ base: string | null }>({
  name: "morvaneEmoji",
  addOptions() {
    return { base: emojiBaseUrl() };
  },
  addProseMirrorPlugins() {
    const base = this.options.base;
    return [
      new Plugin<DecorationSet>({
        key: emojiKey,
        state: {
          init: (_, state) => DecorationSet.create(state.doc, decorateRange(state.doc, 0, state.doc.content.size, base)),
          apply(tr, set) {
            if (!tr.docChanged) return set;
            let next = set.map(tr.mapping, tr.doc);
            const size = tr.doc.content.size;
            for (const [f, t] of changedRanges(tr)) {
              const from = Math.max(0, f - 1);
              const to = Math.min(size, t + 1);
              // Every text block the widened range touches is decorated anew.
              tr.doc.nodesBetween(from, to, (node, pos) => {
                if (!node.isTextblock) return true;
                const end = pos + node.nodeSize;
                next = next.remove(next.find(pos, end));
                const fresh: Decoration[] = [];
                blockDecorations(node, pos, base, fresh);
                if (fresh.length) next = next.add(tr.doc, fresh);
                return false;
              });
            }
            return next;
          },
        },
        props: {
          decorations(state) {
            return emojiKey.getState(state);
          },
        },
      }),
    ];
  },
});

// ---- keys -----------------------------------------------------------------------------------

export const MorvaneDocKeys = Extension.create<{ onLinkKey: (() => void) | null }>({
  name: "morvaneDocKeys",
  addOptions() {
    return { onLinkKey: null };
  },
  addKeyboardShortcuts() {
    const to = (where: "start" | "end") => () =>
      this.editor.commands.command(({ tr }) => {
        tr.setSelection(where === "start" ? PMSelection.atStart(tr.doc) : PMSelection.atEnd(tr.doc)).scrollIntoView();
        return true;
      });
    return {
      "Mod-Home": to("start"),
      "Mod-End": to("end"),
      "Mod-k": () => {
        this.options.onLinkKey?.();
        return this.options.onLinkKey !== null;
      },
    };
  },
});

// ---- the whole configuration ----------------------------------------------------------------

export interface ComposeEditorOptions {
  resolveUrl: (url: string) => string;
  emojiBase?: string | null;
  onLinkKey?: () => void;
}

const LINK_ATTRIBUTES = { rel: "noopener noreferrer", target: null };

/**
 * Whether text the toolkit would turn into a link may be: an address with one of the allowed
 * schemes, or one without a scheme (it gets "https://", or "mailto:" for a mail address).
 */
export function linkableText(text: string): boolean {
  const t = text.trim();
  if (/^[a-z][a-z0-9+.-]*:/i.test(t)) return isSafeHref(t);
  return t !== "" && !t.startsWith("/") && !/\s/.test(t);
}

/** Links as the message carries them: a safe target, the fixed rel, never a target frame. */
export const SafeLink = Link.extend({
  parseHTML() {
    return [{ tag: "a[href]", getAttrs: (el) => (isSafeHref((el as HTMLElement).getAttribute("href")) ? null : false) }];
  },
  renderHTML({ HTMLAttributes }) {
    const href = isSafeHref(HTMLAttributes.href as string | undefined) ? HTMLAttributes.href : null;
    return ["a", mergeAttributes(this.options.HTMLAttributes, { ...HTMLAttributes, href }), 0];
  },
  addAttributes() {
    const parent = this.parent?.() ?? {};
    return {
      ...parent,
      target: { default: null, parseHTML: () => null, renderHTML: () => ({}) },
      rel: { default: LINK_ATTRIBUTES.rel, parseHTML: () => LINK_ATTRIBUTES.rel },
    };
  },
});

export function composeExtensions(o: ComposeEditorOptions): AnyExtension[] {
  return [
    StarterKit.configure({
      codeBlock: false,
      heading: { levels: [1, 2, 3] },
      link: false,
    }),
    SafeLink.configure({
      autolink: true,
      openOnClick: false,
      linkOnPaste: true,
      defaultProtocol: "https",
      HTMLAttributes: { ...LINK_ATTRIBUTES },
      isAllowedUri: (url) => linkableText(url),
    }),
    TextStyle.configure({ mergeNestedSpanStyles: true }),
    Color,
    BackgroundColor,
    FontFamily,
    FontSize,
    ComposeImage.configure({ resolveUrl: o.resolveUrl }),
    QuotedOriginal.configure({ resolveUrl: o.resolveUrl }),
    SignatureNode,
    Placeholder.configure({ placeholder: ({ editor, pos }) => (editor.isEmpty && pos === 0 ? PLACEHOLDER : ""), showOnlyCurrent: false }),
    MorvaneEmoji.configure({ base: o.emojiBase === undefined ? emojiBaseUrl() : o.emojiBase }),
    MorvaneDocKeys.configure({ onLinkKey: o.onLinkKey ?? null }),
  ];
}

/** The editor's props for paste and drop: HTML cleaned first, files handed out by kind. */
export function transformPastedHTML(html: string): string {
  return cleanPastedHtml(html);
}

// ---- the handle -----------------------------------------------------------------------------

/** The document as HTML, built in a document that loads nothing. */
export function documentHtml(schema: Schema, doc: PMNode): string {
  const d = inertDocument();
  const frag = DOMSerializer.fromSchema(schema).serializeFragment(doc.content, { document: d });
  const div = d.createElement("div");
  div.appendChild(frag);
  return div.innerHTML;
}

function parseFragment(schema: Schema, html: string) {
  return PMDOMParser.fromSchema(schema).parseSlice(parseInertBody(html)).content;
}

export interface BodyEditorHandle extends EditorHandle {
  readonly editor: Editor | null;
  getText(): string;
  isEmpty(): boolean;
  setSelection(from: number, to: number): void;
  focus(): void;
}

export function selectionIn(view: EditorView | null | undefined): Selection {
  if (!view) return { from: 0, to: 0 };
  const { from, to } = view.state.selection;
  return { from, to };
}

export function editorHandle(get: () => Editor | null): BodyEditorHandle {
  const live = () => {
    const e = get();
    return e && !e.isDestroyed ? e : null;
  };
  return {
    get editor() {
      return live();
    },
    getHTML() {
      const e = live();
      return e ? documentHtml(e.schema, e.state.doc) : "";
    },
    getText() {
      return live()?.getText() ?? "";
    },
    isEmpty() {
      return live()?.isEmpty ?? true;
    },
    getSelection() {
      const e = live();
      return e ? selectionIn(e.view) : { from: 0, to: 0 };
    },
    setSelection(from: number, to: number) {
      const e = live();
      if (!e) return;
      const size = e.state.doc.content.size;
      const clamp = (n: number) => Math.min(Math.max(1, n), Math.max(1, size));
      try {
        const doc = e.state.doc;
        const sel = TextSelection.between(doc.resolve(clamp(from)), doc.resolve(clamp(to)));
        e.view.dispatch(e.state.tr.setSelection(sel).setMeta("addToHistory", false).scrollIntoView());
      } catch {
        // a selection that cannot be made is left out
      }
    },
    setContent(html: string) {
      live()?.commands.setContent(html, { emitUpdate: true });
    },
    replaceSignature(html: string) {
      const e = live();
      if (!e) return;
      const { doc, tr, schema } = e.state;
      let found: { pos: number; node: PMNode } | null = null;
      doc.descendants((node, pos) => {
        if (found) return false;
        if (node.type.name === "signature") {
          found = { pos, node };
          return false;
        }
        return true;
      });
      const block = signatureBlock(html);
      const sig = found as { pos: number; node: PMNode } | null;
      if (sig) {
        if (block) tr.replaceWith(sig.pos, sig.pos + sig.node.nodeSize, parseFragment(schema, block));
        else tr.delete(sig.pos, sig.pos + sig.node.nodeSize);
      } else if (block) {
        let at = doc.content.size;
        let seen = false;
        doc.forEach((node, offset) => {
          if (!seen && node.type.name === "quotedOriginal") {
            at = offset;
            seen = true;
          }
        });
        tr.insert(at, parseFragment(schema, block));
      } else return;
      e.view.dispatch(tr);
    },
    insertImage(src: string, alt: string) {
      live()?.chain().focus().insertContent({ type: "image", attrs: { src, alt } }).run();
    },
    focus() {
      live()?.commands.focus();
    },
  };
}
