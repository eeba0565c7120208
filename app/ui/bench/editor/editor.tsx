// The body editor with its format bar, as in the compose window, for the keystroke benchmark
// (bench/composewin.mjs): a long draft, with or without emoji drawn as pictures.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { BodyEditor } from "../../src/compose/BodyEditor";
import { FormatBar } from "../../src/compose/FormatBar";
import type { BodyEditorHandle } from "../../src/compose/editor";
import { emojiImageUrl, segmentEmoji } from "../../src/emoji/emoji";
import "../../src/compose/compose.css";

const EMOJI = ["😀", "👍", "🎉", "🚀", "❤️"];

function draft(paragraphs: number, emoji: number, drawEmoji: (e: string) => string = (e) => e): string {
  const every = emoji ? Math.max(1, Math.floor(paragraphs / emoji)) : 0;
  let placed = 0;
  const out: string[] = [];
  for (let i = 0; i < paragraphs; i++) {
    const e = every && i % every === 0 && placed < emoji ? ` ${drawEmoji(EMOJI[placed++ % EMOJI.length])}` : "";
    out.push(`<p>Paragraph ${i} of a long draft, with <i>some</i> formatting and a <a href="https://wiki.example/${i}">link</a>.${e}</p>`);
  }
  return out.join("");
}

let root: ReturnType<typeof createRoot> | null = null;

function Body(props: { html: string; base: string | null; onReady: (h: BodyEditorHandle) => void }) {
  const [handle, setHandle] = useState<BodyEditorHandle | null>(null);
  return (
    <div className="mv-compose">
      {handle?.editor && <FormatBar editor={handle.editor} />}
      <div className="mv-body-area">
        <BodyEditor
          initialHtml={props.html}
          resolveUrl={(u) => u}
          emojiBase={props.base}
          onReady={(h) => {
            setHandle(h);
            props.onReady(h);
          }}
        />
      </div>
    </div>
  );
}

function mount(paragraphs: number, emoji: number, base: string | null): Promise<{ size: number; decorated: number }> {
  root?.unmount();
  const el = document.getElementById("root")!;
  root = createRoot(el);
  return new Promise((resolve) => {
    const ready = (h: BodyEditorHandle) => {
      const e = h.editor!;
      // The caret in the middle of the draft.
      let mid = 1;
      e.state.doc.forEach((node, offset, index) => {
        if (index === Math.floor(paragraphs / 2)) mid = offset + node.nodeSize - 1;
      });
      h.setSelection(mid, mid);
      h.focus();
      requestAnimationFrame(() => resolve({ size: e.state.doc.content.size, decorated: el.querySelectorAll(".mv-emoji").length }));
    };
    root!.render(<Body html={draft(paragraphs, emoji)} base={base} onReady={ready} />);
  });
}

/** An emoji as the body editor's decoration draws it: its character in a span with its picture. */
function decoratedEmoji(base: string): (e: string) => string {
  return (e) => {
    const part = segmentEmoji(e).find((p) => typeof p !== "string");
    if (!part) return e;
    const style = `background-image:url("${emojiImageUrl(part.stem, base)}")`.replace(/"/g, "&quot;");
    return `<span class="mv-emoji" style="${style}">${e}</span>`;
  };
}

/**
 * The peer: the same draft in a plain editable element of the page, the caret in its middle;
 * with emoji, drawn as the editor draws them and the caret after the middle paragraph's last one.
 */
function mountPlain(paragraphs: number, emoji = 0, base: string | null = null): Promise<{ size: number; decorated: number }> {
  root?.unmount();
  root = null;
  const host = document.getElementById("root")!;
  const area = document.createElement("div");
  area.className = "mv-body-area";
  const body = document.createElement("div");
  body.className = "mv-body-host";
  const html = emoji && base ? draft(paragraphs, emoji, decoratedEmoji(base)) : draft(paragraphs, 0);
  const editable = new DOMParser().parseFromString(`<div contenteditable="true" class="mv-body-editor">${html}</div>`, "text/html").body.firstElementChild!;
  body.append(document.adoptNode(editable));
  area.append(body);
  const compose = document.createElement("div");
  compose.className = "mv-compose";
  compose.append(area);
  host.replaceChildren(compose);
  (editable as HTMLElement).focus();
  const para = editable.children[Math.floor(paragraphs / 2)];
  const range = document.createRange();
  if (para.lastElementChild?.classList.contains("mv-emoji")) range.setStart(para, para.childNodes.length);
  else range.setStart(para.firstChild!, (para.firstChild!.textContent ?? "").length);
  range.collapse(true);
  getSelection()!.removeAllRanges();
  getSelection()!.addRange(range);
  const decorated = editable.querySelectorAll(".mv-emoji").length;
  return new Promise((resolve) => requestAnimationFrame(() => resolve({ size: editable.textContent!.length, decorated })));
}

// For each keydown, the time from the event to the end of the frame after it.
let times: number[] = [];
const pending: number[] = [];
const channel = new MessageChannel();
channel.port1.onmessage = () => {
  const t0 = pending.shift();
  if (t0 !== undefined) times.push(performance.now() - t0);
};
document.addEventListener(
  "keydown",
  (e) => {
    const t0 = e.timeStamp;
    // The frame that follows the key's work; the message runs once that frame is drawn.
    requestAnimationFrame(() => {
      pending.push(t0);
      channel.port2.postMessage(0);
    });
  },
  true,
);

function keyTimes(reset = false): number[] {
  const t = times;
  if (reset) times = [];
  return t;
}

(window as unknown as { __editorBench: unknown }).__editorBench = { mount, mountPlain, keyTimes };
