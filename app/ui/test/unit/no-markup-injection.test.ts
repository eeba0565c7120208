// Mail markup never goes into the page's own DOM: no front-end source may assign markup to a
// live node. Reading `innerHTML` of an inert node is allowed; writing it is not.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const SRC = new URL("../../src", import.meta.url).pathname;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.(ts|tsx)$/.test(n) ? [p] : [];
  });
}

const FORBIDDEN = [
  /dangerouslySetInnerHTML/,
  /\.(?:inner|outer)HTML\s*(?:\+?=)(?!=)/,
  /insertAdjacentHTML/,
  /document\.write/,
  /createContextualFragment/,
  /\.setHTMLUnsafe\s*\(/,
];

test("no source writes markup into a node", () => {
  const hits: string[] = [];
  for (const f of files(SRC)) {
    readFileSync(f, "utf8")
      .split("\n")
      .forEach((line, i) => {
        if (FORBIDDEN.some((re) => re.test(line))) hits.push(`${f.slice(SRC.length + 1)}:${i + 1}: ${line.trim()}`);
      });
  }
  expect(hits).toEqual([]);
});
