// The mail frames (message body, quote, print) have an origin of their own, an opaque one: the
// page cannot look into them, and nothing in them can reach the page, its bridge or a command.
// What the page needs from such a frame comes from one fixed script, the only one the frame's
// policy lets run (by its hash), as messages the page checks before it acts on them.

import frameScript from "./mail-frame.js?raw";

/**
 * The frame's script (mail-frame.js, also written to the build as a file of its own, so that the
 * page's policy, which lists the hash of every script of the build, lets it run in the frame,
 * which inherits that policy). It sends the page the document's height (when loaded, and again when a
 * picture or a face arrives), a click on a link (whose own navigation it stops), Escape, and,
 * asked for it, the vertical extents of the text lines and pictures; and it puts the emoji
 * characters, not their pictures, on the clipboard. Its hash is below.
 */
export const FRAME_SCRIPT: string = frameScript;

/** The policy source that lets FRAME_SCRIPT run, and nothing else. */
export const FRAME_SCRIPT_SOURCE = "'sha256-O4SWWpw0a9cSbwxYTw/R+QeoESDEe5bc4y4kH/OUWps='";

/** The sandbox of a mail frame: scripts (only the frame's own, by its policy), no origin of the page's. */
export const FRAME_SANDBOX = "allow-scripts";

const POLICY_HEAD = /^(<!DOCTYPE html><html(?: [^>]*)?><head>(?:<meta charset="utf-8">)?<meta http-equiv="Content-Security-Policy" content=")([^"]*)("[^>]*>)/i;

/** The page's own origin as a policy source; null where it has none to name. */
function pageOrigin(): string | null {
  const o = typeof location === "undefined" ? "null" : location.origin;
  return o && o !== "null" && /^[a-z][a-z0-9+.-]*:\/\/[^\s;,'"]+$/i.test(o) ? o : null;
}

/**
 * A mail frame's document as the frame is given it: with the frame's script in its head, which
 * its policy lets run, and that policy's 'self' spelt out as the page's origin (in a frame of an
 * opaque origin 'self' names nothing, and the faces and style sheets come from the page's). A
 * document of another form is returned as it is (it then runs nothing, and tells the page nothing).
 */
export function asFrameDocument(doc: string, origin: string | null = pageOrigin()): string {
  const m = POLICY_HEAD.exec(doc);
  const end = doc.indexOf("</head>");
  if (!m || end < m[0].length || !/(^|; )script-src 'none'(;|$)/.test(m[2])) return doc;
  let policy = m[2].replace(/(^|; )script-src 'none'(?=;|$)/, `$1script-src ${FRAME_SCRIPT_SOURCE}`);
  if (origin) policy = policy.replaceAll("'self'", origin);
  return m[1] + policy + m[3] + doc.slice(m[0].length, end) + `<script>${FRAME_SCRIPT}</script>` + doc.slice(end);
}

/** A message from a mail frame, as the page takes it. */
export type FrameMessage =
  | { kind: "ready" }
  | { kind: "size"; height: number; boxes?: { top: number; bottom: number }[] }
  | { kind: "link"; href: string }
  | { kind: "key"; key: "Escape" };

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const MAX_HREF = 8192;
const MAX_BOXES = 200_000;

/** The message in `data` when it has exactly one of the frame's shapes; null otherwise. */
export function frameMessage(data: unknown): FrameMessage | null {
  if (!data || typeof data !== "object" || Array.isArray(data)) return null;
  const d = data as Record<string, unknown>;
  if (d.morvane !== "frame") return null;
  switch (d.kind) {
    case "ready":
      return { kind: "ready" };
    case "size": {
      if (!finite(d.height) || d.height < 0) return null;
      if (d.boxes === undefined) return { kind: "size", height: d.height };
      if (!Array.isArray(d.boxes) || d.boxes.length > MAX_BOXES) return null;
      const boxes: { top: number; bottom: number }[] = [];
      for (const b of d.boxes as unknown[]) {
        const box = b as Record<string, unknown> | null;
        if (!box || typeof box !== "object" || !finite(box.top) || !finite(box.bottom)) return null;
        boxes.push({ top: box.top, bottom: box.bottom });
      }
      return { kind: "size", height: d.height, boxes };
    }
    case "link":
      return typeof d.href === "string" && d.href.length <= MAX_HREF ? { kind: "link", href: d.href } : null;
    case "key":
      return d.key === "Escape" ? { kind: "key", key: "Escape" } : null;
    default:
      return null;
  }
}

/**
 * Listens for the messages of one frame: only those whose source is that frame's own window
 * and whose shape is one of the frame's. Returns the function that stops listening.
 */
export function listenToFrame(frame: HTMLIFrameElement, on: (m: FrameMessage) => void): () => void {
  const view = frame.ownerDocument.defaultView ?? window;
  const listener = (e: MessageEvent) => {
    if (!e.source || e.source !== frame.contentWindow) return;
    const m = frameMessage(e.data);
    if (m) on(m);
  };
  view.addEventListener("message", listener);
  return () => view.removeEventListener("message", listener);
}

/** Asks a frame for its height and the extents of its lines; null when it does not answer in time. */
export function measureFrame(frame: HTMLIFrameElement, timeoutMs: number): Promise<{ height: number; boxes: { top: number; bottom: number }[] } | null> {
  return new Promise((resolve) => {
    let stop = () => undefined as void;
    const timer = setTimeout(() => {
      stop();
      resolve(null);
    }, timeoutMs);
    stop = listenToFrame(frame, (m) => {
      if (m.kind !== "size" || !m.boxes) return;
      clearTimeout(timer);
      stop();
      resolve({ height: m.height, boxes: m.boxes });
    });
    frame.contentWindow?.postMessage({ morvane: "page", kind: "measure" }, "*");
  });
}
