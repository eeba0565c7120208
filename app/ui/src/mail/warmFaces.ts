// Loads, while the window is idle, the interface's web font faces that the message list has not
// used yet. WebKitGTK decodes a face on the main thread when its first character shows; a CJK or
// emoji face met first while scrolling cost its frame up to half a second. Once the first page is
// painted the faces of the list's font stack load one at a time, each in an idle slice, and
// never while the list is being scrolled.

/** What the warm-up needs of a face (a FontFace of document.fonts). */
export interface WarmFace {
  readonly family: string;
  readonly style: string;
  readonly status: string;
  load(): Promise<unknown>;
}

export interface WarmEnv {
  faces(): Iterable<WarmFace>;
  /** Calls `fn` in idle time. */
  idle(fn: () => void): void;
  now(): number;
}

/** How long after the last scroll a face may load. */
export const SCROLL_QUIET_MS = 500;

/** The family names of a CSS font-family list, unquoted. */
export function familyNames(list: string): string[] {
  return list
    .split(",")
    .map((f) => f.trim().replace(/^(["'])(.*)\1$/, "$2"))
    .filter(Boolean);
}

/** The faces still to load for text in the families of `fontFamily`, in the page's order. */
export function facesToWarm(faces: Iterable<WarmFace>, fontFamily: string): WarmFace[] {
  const families = new Set(familyNames(fontFamily));
  return [...faces].filter((f) => f.status === "unloaded" && f.style === "normal" && families.has(f.family.replace(/^"(.*)"$/, "$1")));
}

function browserEnv(): WarmEnv {
  const ric = (globalThis as { requestIdleCallback?: (fn: () => void, opts?: { timeout: number }) => number }).requestIdleCallback;
  return {
    faces: () => document.fonts as unknown as Iterable<WarmFace>,
    idle: ric ? (fn) => ric(fn, { timeout: 2000 }) : (fn) => setTimeout(fn, 50),
    now: () => performance.now(),
  };
}

/**
 * Warms the faces of the list's font stack (`fontFamily`, the list's computed font-family), one
 * per idle slice; `scrolled` says when the list last scrolled. Answers a function that stops it.
 */
export function warmFaces(fontFamily: string, scrolled: () => number, env: WarmEnv = browserEnv()): () => void {
  const queue = facesToWarm(env.faces(), fontFamily);
  let stopped = false;
  const step = () => {
    if (stopped) return;
    if (env.now() - scrolled() < SCROLL_QUIET_MS) {
      env.idle(step);
      return;
    }
    let face = queue.shift();
    // The page may have needed a face since.
    while (face && face.status !== "unloaded") face = queue.shift();
    if (!face) return;
    const next = () => {
      if (!stopped) env.idle(step);
    };
    face.load().then(next, next);
  };
  if (queue.length) env.idle(step);
  return () => {
    stopped = true;
  };
}
