import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "vitest";
import { fontStacks } from "../../src/styles/fontStacks";

test("the stacks are the :root rule's --font-* properties with their entries as written; faces each once", () => {
  const fonts = `/* --font-old: "Gone"; */
    @import "./faces.css";
    :root {
      --font-ui: "Segoe UI", -apple-system,
        BlinkMacSystemFont, "Odd, Name", 'Quoted', sans-serif;
      --not-a-font: red;
      --font-mono: "Morvane Consolas", monospace;
      font-kerning: normal;
    }
    body { --font-ui: "Elsewhere"; }`;
  const faces = `/* @font-face { font-family: "Commented"; } */
    @font-face { font-family: "Morvane Segoe UI"; src: url("a.woff2") format("woff2"); font-weight: 400; }
    @font-face { font-family: "Morvane Segoe UI"; src: url("b.woff2") format("woff2"); font-weight: 700; }
    @font-face { src: url("c.woff2"); font-family: 'Noto Sans'; }`;
  expect(fontStacks(fonts, faces)).toEqual({
    stacks: [
      ["--font-ui", ['"Segoe UI"', "-apple-system", "BlinkMacSystemFont", '"Odd, Name"', "'Quoted'", "sans-serif"]],
      ["--font-mono", ['"Morvane Consolas"', "monospace"]],
    ],
    faces: ["Morvane Segoe UI", "Noto Sans"],
  });
});

test("every family of the interface's stacks with a face of the front-end's own is among the faces", () => {
  const styles = resolve(import.meta.dirname, "../../src/styles");
  const generated = readFileSync(resolve(styles, "fonts.generated.css"), "utf8");
  const { stacks, faces } = fontStacks(readFileSync(resolve(styles, "fonts.css"), "utf8"), generated);
  expect(stacks.map(([name]) => name)).toEqual(expect.arrayContaining(["--font-ui", "--font-emoji"]));
  for (const [, entries] of stacks) {
    for (const entry of entries) {
      const family = /^"(.*)"$/.exec(entry)?.[1];
      if (family && generated.includes(`font-family: "${family}";`)) expect(faces).toContain(family);
    }
  }
});
