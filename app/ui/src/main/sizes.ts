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
