// The body editor alone, in a fixed-size compose area, for checks of how a long draft is drawn.
import { createRoot } from "react-dom/client";
import { BodyEditor } from "../../../src/compose/BodyEditor";
import type { BodyEditorHandle } from "../../../src/compose/editor";
import "../../../src/compose/compose.css";

/** A draft of `n` paragraphs of varied length and marks, a few with a picture. */
function draft(n: number, from = 0): string {
  const words = "the cabling plan for hall B and the figures of the weekly report".split(" ");
  const out: string[] = [];
  for (let i = from; i < from + n; i++) {
    const text = Array.from({ length: 3 + ((i * 37) % 60) }, (_, k) => words[(i + k) % words.length]).join(" ");
    const pic = i % 25 === 3 ? ` <img src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" alt="" width="40" height="30">` : "";
    out.push(`<p>${i}: <i>${text}</i> <a href="https://wiki.example/${i}">page ${i}</a>${pic}</p>`);
  }
  return out.join("");
}

const fx = { handle: null as BodyEditorHandle | null, draft };
createRoot(document.getElementById("root")!).render(
  <div className="mv-compose" style={{ height: 600, width: 700, display: "flex", flexDirection: "column" }}>
    <div className="mv-body-area">
      <BodyEditor initialHtml={draft(400)} resolveUrl={(u) => u} emojiBase={null} onReady={(h) => (fx.handle = h)} />
    </div>
  </div>,
);
(window as unknown as { __fx: typeof fx }).__fx = fx;
