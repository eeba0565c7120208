// Font bytes a mail frame fetches for a Latin newsletter and for a Japanese mail, against every
// font byte of the manifest, in Debian's Chromium; and the font build's run time when its inputs
// are unchanged and from clean. `ratio <what>: <n>x` lines.
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../test/harness/serve.mjs";
import { launchBrowser } from "../test/harness/browser.mjs";

const ui = fileURLToPath(new URL("..", import.meta.url));
const PUBLIC = join(ui, "public");
const manifest = JSON.parse(await readFile(join(PUBLIC, "fonts/manifest.json"), "utf8"));
const sizes = new Map(manifest.families.flatMap((f) => f.files.map((x) => [x.file, x.bytes])));
const cases = JSON.parse(await readFile(join(PUBLIC, "fonts/fontmap.tests.json"), "utf8")).lists;
const linux = (input) => cases.find((c) => c.os === "linux" && c.lang === null && c.input === input).output;
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));

// Mail as the core hands it over on Linux: its font lists already rewritten.
const newsletter =
  `<table width="600"><tr><td style='font-family: ${linux("Arial")}; font-size: 20pt'><b>The Weekly Digest</b></td></tr>` +
  Array.from({ length: 12 }, (_, i) =>
    `<tr><td style='font-family: ${linux("Georgia")}'><i>Story ${i + 1}:</i> café owners, naïve façades and 10 € off.</td></tr>` +
    `<tr><td style='font-family: ${linux("'Segoe UI', Tahoma, Geneva, Verdana, sans-serif")}'>Read more in our <b>newsletter</b> — “quoted”.</td></tr>`,
  ).join("") +
  `</table>`;
const japanese =
  `<div lang="ja" style='font-family: ${linux("Meiryo, 'MS PGothic', sans-serif")}'>` +
  `<p>お世話になっております。来週の会議の議事録を添付します。ご確認ください。</p>` +
  `<p><b>日時:</b> 十二月十八日 午後二時から四時まで、本社三階の第一会議室にて。</p></div>`;

const dist = await mkdtemp(join(tmpdir(), "morvane-bench-fonts-"));
await build({
  configFile: false,
  logLevel: "error",
  root: join(ui, "test/browser/fonts"),
  publicDir: PUBLIC,
  build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
});
const [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
try {
  const fetchedBytes = async (html) => {
    const page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    const files = new Set();
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/fonts/") && sizes.has(path.slice(7))) files.add(path.slice(7));
    });
    await page.goto(`${server.url}/index.html`);
    await page.evaluate((h) => globalThis.showMail(h), html);
    await page.close();
    return { files: [...files], bytes: [...files].reduce((s, f) => s + sizes.get(f), 0) };
  };
  const latin = await fetchedBytes(newsletter);
  const jp = await fetchedBytes(japanese);
  const all = manifest.total_bytes;
  console.log(`fonts: ${sizes.size} files, ${all} bytes in the manifest`);
  console.log(`Latin newsletter fetches ${latin.files.length} files, ${latin.bytes} bytes: ${latin.files.join(", ")}`);
  console.log(`Japanese mail fetches ${jp.files.length} files, ${jp.bytes} bytes: ${jp.files.join(", ")}`);
  console.log(`ratio Latin mail font bytes vs all fonts: ${fmt(all / latin.bytes)}x`);
  console.log(`ratio Japanese mail font bytes vs all fonts: ${fmt(all / jp.bytes)}x`);
} finally {
  await browser.close();
  await server.close();
  await rm(dist, { recursive: true, force: true });
}

// The build step: skipped on unchanged inputs, and from clean into a scratch folder.
const py = "/usr/bin/python3";
const timed = (args) => {
  const t = performance.now();
  execFileSync(py, [join(ui, "tools/fonts/build.py"), ...args], { stdio: "ignore" });
  return (performance.now() - t) / 1000;
};
const scratch = await mkdtemp(join(tmpdir(), "morvane-bench-fontbuild-"));
try {
  const skipped = timed([]);
  const clean = timed(["--force", "--out", join(scratch, "fonts"), "--app-css", join(scratch, "fonts.generated.css")]);
  console.log(`font build: ${fmt(skipped)} s with unchanged inputs (skipped), ${fmt(clean)} s from clean`);
} finally {
  await rm(scratch, { recursive: true, force: true });
}
