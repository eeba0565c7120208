import { describe, expect, test } from "vitest";
import { focusOrder, renderBand, shownNode, windowPlan, type PaneLayout, type PlanItem, type WindowNode } from "../../src/main/treeWindow";

// A small pane: rows of 10 px; "label" rows are not tree items. Children are made on first use,
// and every use is counted, so the tests see which lists the plan walked.
interface Spec {
  key: string;
  open?: boolean;
  label?: boolean;
  kids?: Spec[];
}

function pane(specs: Spec[]): { layout: PaneLayout; made: string[] } {
  const made: string[] = [];
  const byKey = new Map<string, WindowNode>();
  const node = (s: Spec, up: WindowNode | null): WindowNode => {
    const rows = (x: Spec): number => 1 + (x.open !== false ? (x.kids ?? []).reduce((n, k) => n + rows(k), 0) : 0);
    let kids: WindowNode[] | null = null;
    const n: WindowNode = {
      key: s.key,
      height: 10,
      span: 10 * rows(s),
      open: s.open !== false,
      focusable: !s.label,
      up,
      hasChildren: (s.kids ?? []).length > 0,
      get children() {
        if (!kids) {
          made.push(s.key);
          kids = (s.kids ?? []).map((k) => node(k, n));
        }
        return kids;
      },
    };
    byKey.set(s.key, n);
    return n;
  };
  const roots = specs.map((s) => node(s, null));
  const resolve = (key: string): WindowNode | undefined => {
    // Makes the lists down to the key, as the pane does.
    const walk = (nodes: readonly WindowNode[]): WindowNode | undefined => {
      for (const n of nodes) {
        if (n.key === key) return n;
        if (n.hasChildren && key.startsWith(`${n.key}.`)) return walk(n.children);
      }
      return undefined;
    };
    return walk(roots);
  };
  return { layout: { roots, resolve }, made };
}

/** The plan as text: rendered keys with their children, gaps as "~px". */
function show(items: PlanItem[]): string[] {
  return items.flatMap((it) =>
    "gap" in it ? [`~${it.gap}`] : [`${it.node.key}(${it.pos}/${it.setSize})`, ...(it.children ? show(it.children).map((s) => `  ${s}`) : [])],
  );
}

function height(items: PlanItem[]): number {
  return items.reduce((h, it) => h + ("gap" in it ? it.gap : it.node.height + (it.children ? height(it.children) : 0)), 0);
}

// a (10 rows shown: a and a.0 … a.8), b collapsed with hidden children, c with a label row.
const SPECS: Spec[] = [
  { key: "a", kids: Array.from({ length: 9 }, (_, i) => ({ key: `a.${i}` })) },
  { key: "b", open: false, kids: [{ key: "b.0" }] },
  { key: "c", kids: [{ key: "c.0" }, { key: "c.l", label: true }, { key: "c.1", kids: [{ key: "c.1.0" }] }] },
];

describe("folder pane windowing", () => {
  test.each([
    ["the top of the pane", 0, 30, [], ["a(1/3)", "  a.0(1/9)", "  a.1(2/9)", "  ~70", "~60"]],
    ["a band inside a's children", 40, 60, [], ["a(1/3)", "  ~30", "  a.3(4/9)", "  a.4(5/9)", "  ~40", "~60"]],
    ["a band over the end: labels are not counted as tree items", 105, 160, [], ["~100", "b(2/3)", "c(3/3)", "  c.0(1/2)", "  c.l(1/2)", "  c.1(2/2)", "    c.1.0(1/1)"]],
    ["a kept row far below the band, with its ancestors", 0, 10, ["c.1.0"], ["a(1/3)", "  ~90", "~10", "c(3/3)", "  ~20", "  c.1(2/2)", "    c.1.0(1/1)"]],
    ["a kept row inside a collapsed node is not shown", 0, 10, ["b.0"], ["a(1/3)", "  ~90", "~60"]],
  ] as const)("%s", (_name, top, bottom, keep, want) => {
    const { layout } = pane(SPECS);
    const plan = windowPlan(layout, top, bottom, keep);
    expect(show(plan)).toEqual(want);
    // Rendered rows and gaps together always make the pane's full height.
    expect(height(plan)).toBe(layout.roots.reduce((h, n) => h + n.span, 0));
  });

  test("only the lists the band walks through are made; the keyboard order makes every shown one", () => {
    const { layout, made } = pane(SPECS);
    windowPlan(layout, 0, 30);
    expect(made).toEqual(["a"]);
    expect(focusOrder(layout).map((n) => n.key)).toEqual(["a", ...Array.from({ length: 9 }, (_, i) => `a.${i}`), "b", "c", "c.0", "c.1", "c.1.0"]);
    expect(made).not.toContain("b");
    expect(shownNode(layout, "c.1.0")?.key).toBe("c.1.0");
    expect(shownNode(layout, "b.0")).toBeUndefined();
  });

  test.each([
    [0, 100, 20, 50, [0, 150]],
    [260, 400, 20, 50, [200, 450]],
    [-30, -10, 0, 50, [0, 50]],
  ])("band for [%i, %i) with %i px overscan in %i px steps", (top, bottom, overscan, step, want) => {
    expect(renderBand(top, bottom, overscan, step)).toEqual(want);
  });
});
