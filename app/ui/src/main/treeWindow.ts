// Windowing of the folder pane: the pane stays a nested tree (tree, treeitem, group), but only
// the rows near the visible part are rendered; runs of rows outside it become one spacer each, so
// every rendered row sits at its true offset and the scroll height stays exact. Heights do not
// depend on the order of siblings, so a node's children can be made (and sorted) only when the
// band or the keyboard first walks through them.

export interface WindowNode {
  /** Unique in the pane (the collapse identifier for sections and folders). */
  readonly key: string;
  /** Height of the node's own row in px. */
  readonly height: number;
  /** Height of the row with its shown descendants in px. */
  readonly span: number;
  /** Whether the children are shown. */
  readonly open: boolean;
  /** Whether the row is a tree item (the keyboard stops on it); other rows are labels. */
  readonly focusable: boolean;
  readonly up: WindowNode | null;
  /** In display order; may be made on first use. */
  readonly children: readonly WindowNode[];
  /** Whether there are children, without making them. */
  readonly hasChildren: boolean;
}

export interface PaneLayout {
  roots: readonly WindowNode[];
  /** The node of a key (made on demand), if it is in the pane. */
  resolve(key: string): WindowNode | undefined;
}

/** The node of a key when it is shown (every ancestor open). */
export function shownNode(layout: PaneLayout, key: string | null): WindowNode | undefined {
  const n = key == null ? undefined : layout.resolve(key);
  for (let p = n?.up; p; p = p.up) if (!p.open) return undefined;
  return n;
}

/** The shown tree items from top to bottom (makes every shown row). */
export function focusOrder(layout: PaneLayout): WindowNode[] {
  const out: WindowNode[] = [];
  const walk = (nodes: readonly WindowNode[]) => {
    for (const n of nodes) {
      if (n.focusable) out.push(n);
      if (n.open && n.hasChildren) walk(n.children);
    }
  };
  walk(layout.roots);
  return out;
}

export type PlanItem =
  | { gap: number }
  | { node: WindowNode; children: PlanItem[] | null; pos: number; setSize: number };

/**
 * The rows to render for the band [top, bottom) (px from the top of the tree), plus every shown
 * row in `keep` (the focused and the selected row) and the ancestors of each rendered row. `pos`
 * and `setSize` count the tree items among the siblings.
 */
export function windowPlan(layout: PaneLayout, top: number, bottom: number, keep: readonly (string | null)[] = []): PlanItem[] {
  const kept = new Set<WindowNode>();
  for (const key of keep) {
    for (let n = shownNode(layout, key) ?? null; n && !kept.has(n); n = n.up ?? null) kept.add(n);
  }
  const plan = (nodes: readonly WindowNode[], y: number): PlanItem[] => {
    const items: PlanItem[] = [];
    let setSize = 0;
    for (const n of nodes) if (n.focusable) setSize++;
    let gap = 0;
    let pos = 0;
    for (const n of nodes) {
      const h = n.span;
      if (n.focusable) pos++;
      if ((y < bottom && y + h > top) || kept.has(n)) {
        if (gap) items.push({ gap });
        gap = 0;
        items.push({ node: n, children: n.open && n.hasChildren ? plan(n.children, y + n.height) : null, pos, setSize });
      } else gap += h;
      y += h;
    }
    if (gap) items.push({ gap });
    return items;
  };
  return plan(layout.roots, 0);
}

/** The band of the tree to render, in px from its top: what shows plus `overscan` either side, in whole steps. */
export function renderBand(visibleTop: number, visibleBottom: number, overscan: number, step: number): [number, number] {
  const top = Math.max(0, Math.floor((visibleTop - overscan) / step) * step);
  const bottom = Math.max(top + step, Math.ceil((visibleBottom + overscan) / step) * step);
  return [top, bottom];
}
