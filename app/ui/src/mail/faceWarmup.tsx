// The web faces of rows fetched but not yet shown, loaded ahead of the scroll that shows them. A
// face is fetched and decoded when a character of its range is first laid out, and in WebKit each
// such load ends with a style and layout pass over the whole window: met during a scroll, that is
// a long frame. Here the characters of every fetched row are laid out, hidden, in the list's own
// fonts once the rows have been painted, so that the browser's usual choice of face per character
// asks for exactly the faces those rows will need, all at once and before they scroll into view.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { MessageSummary } from "../backend/types";
import { emojiBaseUrl, segmentEmoji } from "../emoji/emoji";
import type { MessageListSource } from "./sources";

/**
 * The characters of the rows' texts not in `seen`, each once in first-seen order (and added to
 * `seen`). Emoji drawn as images (`emojiImages`) are left out: no face draws them.
 */
export function newCharacters(rows: Iterable<MessageSummary>, seen: Set<string>, emojiImages: boolean): string {
  let out = "";
  for (const row of rows) {
    for (const text of [row.from.name ?? "", row.from.email, row.to_preview, row.subject, row.preview]) {
      const parts = emojiImages ? segmentEmoji(text) : [text];
      for (const part of parts) {
        if (typeof part !== "string") continue;
        for (const ch of part) {
          if (seen.has(ch)) continue;
          seen.add(ch);
          out += ch;
        }
      }
    }
  }
  return out;
}

/** Runs `task` once the frame after this one has been painted; answers a cancel. */
function afterPaint(task: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(task, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}

/**
 * Hidden text in the list's fonts, in both weights the rows use, that grows by the new characters
 * of the source's fetched rows once they have been painted.
 */
export function FaceWarmup({ source }: { source: MessageListSource }) {
  const version = useSyncExternalStore(
    (l) => source.subscribe(l),
    () => source.version,
  );
  const seen = useRef(new Set<string>());
  const [chunks, setChunks] = useState<string[]>([]);
  useEffect(
    () =>
      afterPaint(() => {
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
