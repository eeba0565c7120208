// The pointer drag engine for messages and account headers: a press that moves 6 px starts a
// drag with a ghost label; drop targets are elements with a `data-drop` identifier, asked
// through the installed rules and marked while the pointer is over them; scroll regions marked
// `data-autoscroll` scroll near their edges.
import type { DragPayload } from "../main/tree";
import { createStore } from "../main/store";

export interface DropRules {
  canDrop(payload: DragPayload, dropId: string, copy: boolean): boolean;
  drop(payload: DragPayload, dropId: string, copy: boolean): void;
}

export interface DragState {
  active: boolean;
  over: string | null;
  allowed: boolean;
  copy: boolean;
  kind: DragPayload["kind"] | null;
}

const IDLE: DragState = { active: false, over: null, allowed: false, copy: false, kind: null };
export const dragState = createStore<DragState>({ ...IDLE });

export const DRAG_THRESHOLD_PX = 6;
export const SCROLL_BAND_PX = 36;
export const SCROLL_MAX_STEP_PX = 24;
export const CLICK_GUARD_MS = 80;
const GHOST_DX = 14;
const GHOST_DY = 10;

let rules: DropRules | null = null;
let running: (() => void) | null = null;
let endedAt = -Infinity;

export function installDropRules(r: DropRules): void {
  rules = r;
}

/** Whether a drag ended just now: the click that follows its release is not a click. */
export function justDragged(now: number = performance.now()): boolean {
  return now - endedAt < CLICK_GUARD_MS;
}

/** The copy modifier of the platform: Alt on a Mac, Ctrl elsewhere. */
export function isMac(platform: string = navigator.platform): boolean {
  return platform.includes("Mac");
}

export function copyModifier(e: { ctrlKey: boolean; altKey: boolean }, mac: boolean = isMac()): boolean {
  return mac ? e.altKey : e.ctrlKey;
}

/** The scroll step while the pointer is `d` px inside the edge band. */
export function scrollStep(d: number): number {
  return Math.min(SCROLL_MAX_STEP_PX, 4 + d / 2);
}

/** How far and which way a region scrolls for a pointer at `y`; 0 outside its edge bands. */
export function autoScrollDelta(y: number, top: number, bottom: number): number {
  if (y < top || y > bottom) return 0;
  if (y < top + SCROLL_BAND_PX) return -scrollStep(top + SCROLL_BAND_PX - y);
  if (y > bottom - SCROLL_BAND_PX) return scrollStep(y - (bottom - SCROLL_BAND_PX));
  return 0;
}

function elementAt(x: number, y: number): Element | null {
  return typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
}

/**
 * Starts watching a left-button press; the drag itself begins once the pointer has moved far
 * enough. `payload` is made then, `ghostText` gives the label for the payload and the copy state.
 */
export function startDrag(
  down: { button: number; clientX: number; clientY: number },
  payload: () => DragPayload | null,
  ghostText: (p: DragPayload, copy: boolean) => string,
): void {
  if (down.button !== 0) return;
  running?.();
  const root = document.documentElement;
  const x0 = down.clientX;
  const y0 = down.clientY;
  let x = x0;
  let y = y0;
  let copy = false;
  let data: DragPayload | null = null;
  let ghost: HTMLDivElement | null = null;
  let frame = 0;
  let lastText = "";
  // The target under the pointer carries data-drop-state ("ok" or "refused"), so that the pane
  // shows it without rendering again.
  let marked: Element | null = null;
  const mark = (el: Element | null, allowed: boolean) => {
    if (marked && marked !== el) marked.removeAttribute("data-drop-state");
    marked = el;
    el?.setAttribute("data-drop-state", allowed ? "ok" : "refused");
  };

  const evaluate = () => {
    if (!data || !ghost) return;
    const target = elementAt(x, y)?.closest("[data-drop]") ?? null;
    const over = target?.getAttribute("data-drop") ?? null;
    const allowed = over != null && !!rules?.canDrop(data, over, copy);
    ghost.style.transform = `translate(${x + GHOST_DX}px, ${y + GHOST_DY}px)`;
    const text = ghostText(data, copy);
    if (text !== lastText) ghost.textContent = lastText = text;
    mark(target, allowed);
    root.classList.toggle("mv-drag-copy", copy && allowed);
    root.classList.toggle("mv-drag-refused", over != null && !allowed);
    const cur = dragState.get();
    if (cur.over !== over || cur.allowed !== allowed || cur.copy !== copy)
      dragState.set({ over, allowed, copy });
  };

  // Scrolls the region under the pointer while it is in an edge band, one step a frame.
  const scrollTick = () => {
    frame = 0;
    const region = elementAt(x, y)?.closest<HTMLElement>("[data-autoscroll]");
    if (!region) return;
    const r = region.getBoundingClientRect();
    const d = autoScrollDelta(y, r.top, r.bottom);
    if (d === 0) return;
    const before = region.scrollTop;
    region.scrollTop = before + d;
    evaluate();
    if (region.scrollTop !== before) frame = requestAnimationFrame(scrollTick);
  };
  const wantScroll = () => {
    if (!frame) frame = requestAnimationFrame(scrollTick);
  };

  const begin = () => {
    data = payload();
    if (!data) return false;
    ghost = document.createElement("div");
    ghost.className = "mv-drag-ghost";
    ghost.setAttribute("aria-hidden", "true");
    document.body.append(ghost);
    root.classList.add("mv-dragging");
    dragState.set({ ...IDLE, active: true, kind: data.kind, copy });
    window.getSelection?.()?.removeAllRanges();
    return true;
  };

  const end = (dropIt: boolean) => {
    window.removeEventListener("pointermove", onMove, true);
    window.removeEventListener("pointerup", onUp, true);
    window.removeEventListener("pointercancel", onCancel, true);
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("keyup", onKey, true);
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    running = null;
    if (!data) return;
    const { over, allowed } = dragState.get();
    ghost?.remove();
    mark(null, false);
    root.classList.remove("mv-dragging", "mv-drag-copy", "mv-drag-refused");
    dragState.set({ ...IDLE });
    endedAt = performance.now();
    if (dropIt && over != null && allowed && rules) rules.drop(data, over, copy);
  };

  function onMove(e: PointerEvent) {
    x = e.clientX;
    y = e.clientY;
    copy = copyModifier(e);
    if (!data) {
      if (Math.abs(x - x0) + Math.abs(y - y0) < DRAG_THRESHOLD_PX) return;
      if (!begin()) {
        end(false);
        return;
      }
    }
    e.preventDefault();
    evaluate();
    wantScroll();
  }
  function onUp(e: PointerEvent) {
    if (data) {
      x = e.clientX;
      y = e.clientY;
      copy = copyModifier(e);
      evaluate();
    }
    end(true);
  }
  function onCancel() {
    end(false);
  }
  function onKey(e: KeyboardEvent) {
    if (!data) return;
    if (e.type === "keydown" && e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      end(false);
      return;
    }
    copy = copyModifier(e);
    evaluate();
  }

  window.addEventListener("pointermove", onMove, true);
  window.addEventListener("pointerup", onUp, true);
  window.addEventListener("pointercancel", onCancel, true);
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);
  running = () => end(false);
}
