// The display document of a large message in Chromium: the core's newsletter (the reader test's
// fixture, its body repeated to 2 MB and 5 MB) made into the frame's document, and the frame's
// load of it, with the page's own parse and serialisation of the same text beside them.
// Prints medians with their range over the repetitions.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { fmt, openBenchPage } from "./page.mjs";

const fixture = readFileSync(fileURLToPath(new URL("../test/browser/reader/newsletter.html", import.meta.url)), "utf8");
const open = fixture.indexOf("<body>") + "<body>".length;
const close = fixture.lastIndexOf("</body>");
const body = fixture.slice(open, close);
const sized = (bytes) => fixture.slice(0, open) + body.repeat(Math.ceil(bytes / body.length)) + fixture.slice(close);
const REPS = Number(process.env.REPS ?? 7);

const { g, close: done } = await openBenchPage();
try {
  for (const [name, bytes] of [["2 MB", 2_000_000], ["5 MB", 5_000_000]]) {
    const html = sized(bytes);
    const r = await g.page.evaluate(
      async ({ html, reps }) => {
        const out = { build: [], tree: [], parse: [], serialise: [], load: [] };
        const o = { html, allowRemote: false, emojiBase: "morvane://localhost/emoji/", fontCss: [] };
        for (let k = 0; k < reps; k++) {
          let t = performance.now();
          const doc = window.__bench.buildDisplayDocument(o);
          out.build.push(performance.now() - t);
          t = performance.now();
          const byTree = window.__bench.displayDocumentOfTree(o);
          out.tree.push(performance.now() - t);
          if (byTree !== doc) throw new Error("the two ways differ");
          t = performance.now();
          const parsed = new DOMParser().parseFromString(html, "text/html");
          out.parse.push(performance.now() - t);
          t = performance.now();
          void parsed.documentElement.outerHTML.length;
          out.serialise.push(performance.now() - t);
          const frame = document.createElement("iframe");
          frame.setAttribute("sandbox", "allow-same-origin");
          frame.style.cssText = "width:900px;height:600px";
          document.body.appendChild(frame);
          t = performance.now();
          await new Promise((ok) => {
            frame.onload = ok;
            frame.srcdoc = doc;
          });
          await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
          out.load.push(performance.now() - t);
          frame.remove();
        }
        return out;
      },
      { html, reps: REPS },
    );
    const line = (what, a) => {
      const s = [...a].sort((x, y) => x - y);
      return `${what} ${fmt(s[Math.floor(s.length / 2)])} ms (${fmt(s[0])}-${fmt(s[s.length - 1])})`;
    };
    console.log(
      `display document ${name} (${(html.length / 1e6).toFixed(2)} M chars), ${REPS} runs: ${line("build", r.build)} (the tree's way ${line("", r.tree)}); ` +
        `${line("frame load to paint", r.load)}; for scale: ${line("one parse", r.parse)}, ${line("one serialise", r.serialise)}`,
    );
  }
} finally {
  await done();
}
