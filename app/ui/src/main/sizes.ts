// Pane sizes of the mail layout, kept in local storage as whole pixels.
import { readLocal, writeLocal } from "./storage";

export const SIZE_KEYS = { nav: "morvane.size.nav", list: "morvane.size.list", listh: "morvane.size.listh" } as const;
export const SIZE_DEFAULTS = { nav: 250, list: 420, listh: 320 } as const;
export type SizeName = keyof typeof SIZE_KEYS;

export function readSize(name: SizeName): number {
  const n = Number.parseInt(readLocal(SIZE_KEYS[name]) ?? "", 10);
  return Number.isFinite(n) && n > 0 ? n : SIZE_DEFAULTS[name];
}

export function writeSize(name: SizeName, px: number): void {
  writeLocal(SIZE_KEYS[name], String(Math.round(px)));
}

/** The range a size may take while dragging, for a window of the given size. */
export function sizeRange(name: SizeName, winW: number, winH: number, nav: number): [number, number] {
  if (name === "nav") return [160, 480];
  if (name === "list") return [300, Math.max(300, winW - nav - 360)];
  return [140, Math.max(140, winH - 260)];
}

export function clampSize(name: SizeName, px: number, winW: number, winH: number, nav: number): number {
  const [lo, hi] = sizeRange(name, winW, winH, nav);
  return Math.min(hi, Math.max(lo, px));
}

/** The app rail and the two vertical splitters beside the panes. */
const FRAME_W = 52 + 4 + 4;
/** Room the reading pane keeps beside the list: about 60 characters of body text. */
export const READER_MIN_W = 470;
/** The folder pane's strip while it is folded away. */
export const NAV_FOLDED_W = 40;

/**
 * The widths the panes take in a window of the given width, pane right. The stored sizes stay
 * as they are; in a narrow window the list gives way first, down to its smallest width, then
 * the folder pane, and when even that leaves the reading pane too narrow the folder pane folds.
 */
export function fitPanes(nav: number, list: number, winW: number): { nav: number; list: number; folded: boolean } {
  const room = winW - FRAME_W - READER_MIN_W;
  const l = Math.max(300, Math.min(list, room - nav));
  const n = Math.max(160, Math.min(nav, room - l));
  if (n + l <= room) return { nav: n, list: l, folded: false };
  return { nav: n, list: Math.max(300, Math.min(list, room + 4 - NAV_FOLDED_W)), folded: true };
}
