// The web faces of rows fetched but not yet shown, loaded ahead of the scroll that shows them. A
// face is fetched and decoded when a character of its range is first laid out, and in WebKit each
// such load ends with a style and layout pass over the whole window: met during a scroll, that is
// a long frame. Here the characters of every fetched row are laid out, hidden, in the list's own
// fonts once the rows have been painted and their own faces have loaded, so that the browser's
// usual choice of face per character asks for exactly the faces those rows will need, all at once
// and before they scroll into view.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { MessageSummary } from "../backend/types";
import type { MessageListSource } from "./sources";
import { emojiBaseUrl, segmentEmoji } from "../emoji/emoji";

/**
 * The characters of the rows' texts not in `seen`, each once in first-seen order (and added to
 * `seen`). With `images`, the emoji drawn as images are left out: their images' alternative
 * text is set in the system's fonts, which need no web face.
 */
export function newCharacters(rows: Iterable<MessageSummary>, seen: Set<string>, images = false): string {
  let out = "";
  for (const row of rows) {
    for (const field of [row.from.name ?? "", row.from.email, row.to_preview, row.subject, row.preview]) {
      const text = images ? textOutsideImages(field) : field;
      for (const ch of text) {
        if (seen.has(ch)) continue;
        seen.add(ch);
        out += ch;
      }
    }
  }
  return out;
}

function textOutsideImages(text: string): string {
  return segmentEmoji(text)
    .filter((p) => typeof p === "string")
    .join("");
}

/** How long a warm-up waits at most for faces still loading (one may never load). */
const SETTLE_LIMIT_MS = 2000;
const SETTLE_POLL_MS = 50;

/** Whether no face of the window is on its way. */
function facesSettled(): boolean {
  if (!document.fonts) return true;
  // WebKit reports a face still loading past its block period as "error" until it has loaded.
  for (const f of document.fonts) if (f.status === "loading" || f.status === "error") return false;
  return true;
}

/**
 * Runs `task` once the rows of this render have been painted and the faces they asked for have
 * loaded (or a limit has passed), so that its own loads come after those and not in the same
 * frame; answers a cancel.
 */
function afterPaintAndFaces(task: () => void): () => void {
  // WebKit begins the loads of a painted frame's faces only after that frame: the frame after it
  // is the first that sees them under way.
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  const poll = () => {
    timer = null;
    if (facesSettled() || Date.now() >= deadline) task();
    else timer = setTimeout(poll, SETTLE_POLL_MS);
  };
  frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(poll);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}

/**
 * Hidden text in the list's fonts, in both weights the rows use, that grows by the new characters
 * of the source's fetched rows once they have been painted and the faces of the shown ones loaded.
 */
export function FaceWarmup({ source }: { source: MessageListSource }) {
  const subscribe = useCallback((l: () => void) => source.subscribe(l), [source]);
  const version = useSyncExternalStore(subscribe, () => source.version);
  const seen = useRef(new Set<string>());
  const [chunks, setChunks] = useState<string[]>([]);
  useEffect(
    () =>
      afterPaintAndFaces(() => {
        const more = newCharacters([...source.cache.pages.values()].flat(), seen.current, emojiBaseUrl() !== null);
        if (more) setChunks((c) => [...c, more]);
      }),
    [source, version],
  );
  return (
    <div className="mv-face-warmup" aria-hidden data-face-warmup>
      {chunks.map((c, i) => (
        <span key={i}>
          {c}
          <b>{c}</b>
        </span>
      ))}
    </div>
  );
}
