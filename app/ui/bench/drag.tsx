// A message drag over the folder pane of 2,000 folders, carrying 10,000 rows: the pointer moves
// the ghost up and down the pane every frame, as a 120 Hz mouse would.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import type { MessageSummary } from "../src/backend/types";
import { dragLabel } from "../src/mail/commands";
import { installDropRules, startDrag } from "../src/mail/drag";
import { FolderPane } from "../src/main/FolderPane";
import { accountsState } from "../src/main/stores";
import { canDrop, type DragPayload } from "../src/main/tree";
import { folders } from "./tree";

function rows(n: number): MessageSummary[] {
  const out: MessageSummary[] = [];
  for (let i = 1; i <= n; i++)
    out.push({
      id: i, account_id: 1, folder_id: 1, from: { name: `S${i}`, email: `s${i}@example.org` }, to_preview: "", subject: `Subject ${i}`,
      preview: "", date: 0, read: true, flagged: false, has_attachments: false, importance: "normal", size: 1, conversation_id: null,
      last_verb: null, keywords: [], key: `1:${i}`,
    });
  return out;
}

/** Frames per second of an empty animation-frame loop: what this browser manages at the moment. */
function idleFps(ms: number): Promise<number> {
  return new Promise((resolve) => {
    let frames = 0;
    let start = -1;
    const tick = (now: number) => {
      if (start < 0) start = now;
      else frames++;
      if (now - start < ms) requestAnimationFrame(tick);
      else resolve((frames * 1000) / (now - start));
    };
    requestAnimationFrame(tick);
  });
}

export async function benchDrag(ms = 3000): Promise<{ fps: number; idle: number; worst: number; frames: number; targets: number }> {
  const idle = await idleFps(ms);
  accountsState.set({
    list: [{ id: 1, email: "bench@example.org", display_name: "Bench", server_url: "", protocol_version: "14.1", signature_html: null, sort_order: 0, imap: null }],
    folders: { 1: folders(2000) },
  });
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:0;width:300px;height:800px;display:flex;flex-direction:column";
  document.body.append(host);
  const root = createRoot(host);
  flushSync(() => root.render(<FolderPane />));
  const carried = rows(10_000);
  const seen = new Set<string>();
  installDropRules({
    canDrop: (p, id) => {
      seen.add(id);
      return canDrop(p, id);
    },
    drop: () => undefined,
  });
  // The pane is on screen before the drag starts, as it is in the window.
  for (let i = 0; i < 10; i++) await new Promise((r) => requestAnimationFrame(r));
  const nav = host.querySelector("nav")!;
  const r = nav.getBoundingClientRect();
  const x = r.left + 120;
  const top = r.top + 60;
  const span = r.height - 120;
  const move = (y: number) => window.dispatchEvent(new PointerEvent("pointermove", { clientX: x, clientY: y, bubbles: true }));
  startDrag({ button: 0, clientX: x, clientY: top }, (): DragPayload => ({ kind: "messages", rows: carried }), (p, copy) =>
    p.kind === "messages" ? dragLabel(p.rows as MessageSummary[], copy) : "",
  );
  return new Promise((resolve) => {
    const start = performance.now();
    let last = start;
    let worst = 0;
    let frames = 0;
    // 900 px/s, back and forth across the pane, half a frame's way per event.
    const at = (t: number) => {
      const d = ((t - start) * 0.9) % (2 * span);
      return top + (d < span ? d : 2 * span - d);
    };
    const tick = (now: number) => {
      frames++;
      worst = Math.max(worst, now - last);
      move(at(now - 4));
      move(at(now));
      last = now;
      if (now - start < ms) {
        requestAnimationFrame(tick);
        return;
      }
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      root.unmount();
      host.remove();
      resolve({ fps: (frames * 1000) / (now - start), idle, worst, frames, targets: seen.size });
    };
    requestAnimationFrame(tick);
  });
}
