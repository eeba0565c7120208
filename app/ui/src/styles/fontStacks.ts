/**
 * The interface's font stacks as data, for the desktop shell (written by the build to
 * dist/font-stacks.json): every `--font-*` custom property of the `:root` rule of fonts.css with
 * its entries as written ("\"Segoe UI\"", "-apple-system", "sans-serif"), and the families the
 * front-end brings faces for. The shell starts its pages with these stacks less the families
 * that are neither installed on the machine nor the front-end's own, so that the first layout
 * does not look each of them up; the style sheet keeps the lists whole for every other platform.
 */
export interface FontStacks {
  /** [property, entries] in the order of the style sheet. */
  stacks: [string, string[]][];
  /** The `font-family` of every @font-face rule, each once. */
  faces: string[];
}

/** Splits a `font-family` value at its top-level commas (none inside quotes). */
function entries(value: string): string[] {
  const out: string[] = [];
  let current = "";
  let quote = "";
  for (const ch of value) {
    if (quote) {
      if (ch === quote) quote = "";
    } else if (ch === '"' || ch === "'") {
      quote = ch;
    } else if (ch === ",") {
      out.push(current.trim().replace(/\s+/g, " "));
      current = "";
      continue;
    }
    current += ch;
  }
  if (current.trim()) out.push(current.trim().replace(/\s+/g, " "));
  return out;
}

/** The stacks of `fontsCss` (fonts.css) and the faces of `facesCss` (its generated @font-face rules). */
export function fontStacks(fontsCss: string, facesCss: string): FontStacks {
  const css = fontsCss.replace(/\/\*[\s\S]*?\*\//g, "");
  const root = /:root\s*\{([^}]*)\}/.exec(css);
  const stacks: [string, string[]][] = [];
  for (const m of (root?.[1] ?? "").matchAll(/(--font-[\w-]+)\s*:([^;]*);/g)) stacks.push([m[1], entries(m[2])]);
  const faces = new Set<string>();
  for (const rule of facesCss.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const family = /font-family\s*:\s*(?:"([^"]*)"|'([^']*)'|([^;]+?))\s*;/.exec(rule[1]);
    if (family) faces.add((family[1] ?? family[2] ?? family[3]).trim());
  }
  return { stacks, faces: [...faces] };
}
