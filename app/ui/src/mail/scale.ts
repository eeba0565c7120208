// Web views cap element heights, so a list taller than MAX_SCROLL_PX scrolls a shorter area and
// maps its offsets onto the rows' logical positions.
export const MAX_SCROLL_PX = 8_000_000;
export const VIEWPORT_BEFORE_LAYOUT = 600;

export type Density = "compact" | "comfortable";

const HEIGHTS: Record<Density, { one: number; two: number }> = {
  compact: { one: 30, two: 66 },
  comfortable: { one: 36, two: 78 },
};

export function rowHeight(density: string | undefined, twoLine: boolean): number {
  const h = HEIGHTS[density === "comfortable" ? "comfortable" : "compact"];
  return twoLine ? h.two : h.one;
}

export interface Scale {
  /** The rows' full height. */
  full: number;
  /** The scroll area's height. */
  physical: number;
  /** Logical pixels per physical pixel (1 when no scaling is needed). */
  factor: number;
}

export function scaleFor(count: number, rowHeight: number, viewport: number): Scale {
  const full = count * rowHeight;
  if (full <= MAX_SCROLL_PX) return { full, physical: full, factor: 1 };
  return { full, physical: MAX_SCROLL_PX, factor: (full - viewport) / (MAX_SCROLL_PX - viewport) };
}

export const toLogical = (s: Scale, physicalOffset: number): number => physicalOffset * s.factor;
export const toPhysical = (s: Scale, logicalOffset: number): number => logicalOffset / s.factor;

/** Where a row is placed in the scroll area: its logical position moved by the difference of the offsets. */
export function rowTop(logicalStart: number, logicalOffset: number, physicalOffset: number): number {
  return logicalStart - logicalOffset + physicalOffset;
}

/** A wheel event's distance in pixels (line and page modes converted). */
export function wheelPixels(delta: number, mode: number, rowHeight: number, clientHeight: number): number {
  return mode === 1 ? delta * rowHeight : mode === 2 ? delta * clientHeight : delta;
}

/** The physical offset that shows row `index` with the least scrolling. */
export function scrollToShow(s: Scale, index: number, rowHeight: number, physicalOffset: number, clientHeight: number): number {
  const logical = toLogical(s, physicalOffset);
  const top = index * rowHeight;
  const bottom = top + rowHeight;
  if (top < logical) return toPhysical(s, top);
  if (bottom > logical + clientHeight) return toPhysical(s, bottom - clientHeight);
  return physicalOffset;
}
