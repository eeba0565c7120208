// DOMPurify in Debian's headless Chromium, timed on the corpus the sanitiser benchmark wrote,
// launched as the front-end's browser tests launch it. Both sides' outputs then go through one
// inertness check in the same page.
// Usage: node peer.mjs MANIFEST; prints on stdout
//   {"dompurify": v, "chromium": v, "kinds": {name: [ns per call, ...]},
//    "inert": {"ours": {name: [problem, ...]}, "peer": {...}, "inputs_caught": n}}, where n counts
//   the documents of kinds marked check_input in which the check itself finds something.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const CHROMIUM = process.env.MORVANE_CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
// A secure context (loopback) served by the route below, never by a server.
const ORIGIN = "http://localhost:9/";

const manifestPath = process.argv[2];
const manifest = JSON.parse(await readFile(manifestPath, "utf8"));
const dir = dirname(manifestPath);
const purifySource = await readFile(require.resolve("dompurify/dist/purify.min.js"), "utf8");

const profile = await mkdtemp(join(tmpdir(), "morvane-chromium-"));
const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: ARGS });
try {
  const page = await context.newPage();
  page.setDefaultTimeout(600_000);
  // Cross-origin isolated, so that performance.now() has its finest resolution.
  await page.route(ORIGIN, (route) =>
    route.fulfill({
      contentType: "text/html",
      body: "<!doctype html><title>peer</title>",
      headers: { "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp" },
    }),
  );
  await page.goto(ORIGIN);
  await page.addScriptTag({ content: purifySource });
  const chromiumVersion = await page.evaluate(() => navigator.userAgent.match(/Chrome\/([\d.]+)/)?.[1] ?? "");
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error("the peer page is not cross-origin isolated");

  await page.evaluate(() => {
    // Whatever could run script or leave the page: the same rules for both sides' outputs.
    const FORBIDDEN = new Set(["script", "iframe", "frame", "frameset", "object", "embed", "applet", "base", "portal"]);
    const BAD_URL = /^(javascript|vbscript|livescript):|^data:text\/html/;
    const URL_ATTRS = new Set(["href", "src", "action", "formaction", "xlink:href", "background", "poster", "data",
      "srcset", "cite", "lowsrc", "dynsrc", "ping", "codebase", "manifest", "to", "from", "values", "by"]);
    const BAD_CSS = /expression\s*\(|javascript:|vbscript:|-moz-binding|behavior\s*:/i;
    const squash = (v) => v.replace(/[\u0000-\u0020\u007f-\u00a0]+/g, "").toLowerCase();
    globalThis.__inert = (html) => {
      const problems = [];
      const doc = new DOMParser().parseFromString(html, "text/html");
      const walk = (root) => {
        for (const el of root.querySelectorAll("*")) {
          const name = el.localName.toLowerCase();
          if (FORBIDDEN.has(name)) problems.push(`<${name}>`);
          if (name === "meta" && /refresh|set-cookie/i.test(el.getAttribute("http-equiv") ?? ""))
            problems.push(`<meta http-equiv=${el.getAttribute("http-equiv")}>`);
          // Script in CSS ran only in old engines: reported apart, marked "css:".
          if (name === "style" && BAD_CSS.test(el.textContent)) problems.push("css: script in <style>");
          for (const a of el.attributes) {
            const an = a.name.toLowerCase();
            const v = squash(a.value);
            if (an.startsWith("on")) problems.push(`<${name} ${an}>`);
            else if (an === "style" && BAD_CSS.test(a.value))
              problems.push(`css: <${name} style=${a.value.slice(0, 60)}>`);
            else if (URL_ATTRS.has(an) && v.split(/[,;]/).some((p) => BAD_URL.test(p)))
              problems.push(`<${name} ${an}=${a.value.slice(0, 60)}>`);
          }
          if (name === "template") walk(el.content);
        }
      };
      walk(doc);
      return problems;
    };
    globalThis.__outputs = {};
  });

  const out = { dompurify: "", chromium: chromiumVersion, kinds: {}, inert: { ours: {}, peer: {}, inputs_caught: 0 } };
  let sink = 0;
  for (const kind of manifest.kinds) {
    const docs = await Promise.all(kind.files.map((f) => readFile(join(dir, f), "utf8")));
    const run = await page.evaluate(
      ({ docs, rounds, warmup, name }) => {
        const config = { WHOLE_DOCUMENT: true };
        let sink = 0;
        for (let w = 0; w < warmup; ++w) for (const d of docs) sink += DOMPurify.sanitize(d, config).length;
        const times = [];
        let last = [];
        for (let r = 0; r < rounds; ++r) {
          last = [];
          for (const d of docs) {
            const t0 = performance.now();
            const clean = DOMPurify.sanitize(d, config);
            times.push((performance.now() - t0) * 1e6);
            sink += clean.length;
            last.push(clean);
          }
        }
        globalThis.__outputs[name] = last;
        return { times, sink, version: DOMPurify.version };
      },
      { docs, rounds: kind.rounds, warmup: kind.warmup, name: kind.name },
    );
    out.kinds[kind.name] = run.times;
    out.dompurify = run.version;
    sink += run.sink;
    const ours = await Promise.all(kind.ours.map((f) => readFile(join(dir, f), "utf8")));
    const checked = await page.evaluate(
      ({ ours, name }) => ({ ours: ours.map(__inert), peer: globalThis.__outputs[name].map(__inert) }),
      { ours, name: kind.name },
    );
    out.inert.ours[kind.name] = checked.ours.flat();
    out.inert.peer[kind.name] = checked.peer.flat();
    if (kind.check_input)
      out.inert.inputs_caught += (await page.evaluate((docs) => docs.map(__inert), docs)).filter((p) => p.length).length;
    await page.evaluate((name) => delete globalThis.__outputs[name], kind.name);
  }
  out.sink = sink;
  process.stdout.write(JSON.stringify(out));
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
}
