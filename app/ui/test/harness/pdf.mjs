// A printed PDF turned into measurable pages with poppler-utils (pdftoppm, pdftotext): grey
// pixel pages with their scale, the text of each page, and the horizontal rules of a page.
import { execFile } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
const MM_PER_PT = 25.4 / 72;

async function withPdf(pdf, fn) {
  const dir = await mkdtemp(join(tmpdir(), "morvane-pdf-"));
  try {
    const file = join(dir, "doc.pdf");
    await writeFile(file, pdf);
    return await fn(file, dir);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** The page size in millimetres (of the first page). */
async function pageSize(file) {
  const { stdout } = await run("pdfinfo", [file]);
  const m = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(stdout);
  return { width: Number(m[1]) * MM_PER_PT, height: Number(m[2]) * MM_PER_PT };
}

/** Every page as grey pixels: {width, height, data, pxPerMm}. */
export function pdfPages(pdf, dpi = 254) {
  return withPdf(pdf, async (file, dir) => {
    const size = await pageSize(file);
    await run("pdftoppm", ["-gray", "-r", String(dpi), file, join(dir, "p")]);
    const names = (await readdir(dir)).filter((n) => n.endsWith(".pgm")).sort();
    const pages = [];
    for (const n of names) {
      const b = await readFile(join(dir, n));
      // P5 header: magic, width and height, maximum value, each followed by white space.
      const head = /^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(b.subarray(0, 64).toString("latin1"));
      const width = Number(head[1]);
      const height = Number(head[2]);
      pages.push({ width, height, data: b.subarray(head[0].length), pxPerMm: width / size.width });
    }
    return pages;
  });
}

/** The text of every page. */
export function pdfText(pdf) {
  return withPdf(pdf, async (file) => {
    const { stdout } = await run("pdftotext", ["-layout", file, "-"]);
    const pages = stdout.split("\f");
    if (pages.at(-1).trim() === "") pages.pop();
    return pages;
  });
}

/**
 * The horizontal rules of a page, in millimetres from its top: runs of rows in which at least
 * `cover` of the pixels between `fromMm` and `toMm` are darker than `dark`.
 */
export function horizontalRules(page, { fromMm, toMm, dark = 215, cover = 0.9 }) {
  const x0 = Math.round(fromMm * page.pxPerMm);
  const x1 = Math.round(toMm * page.pxPerMm);
  const rules = [];
  let start = -1;
  for (let y = 0; y <= page.height; y++) {
    let n = 0;
    if (y < page.height) {
      const row = y * page.width;
      for (let x = x0; x < x1; x++) if (page.data[row + x] < dark) n++;
    }
    const on = y < page.height && n >= cover * (x1 - x0);
    if (on && start < 0) start = y;
    if (!on && start >= 0) {
      rules.push((start + y) / 2 / page.pxPerMm);
      start = -1;
    }
  }
  return rules;
}

/** The first and last rows with ink, in millimetres from the top, or null for a blank page. */
export function inkExtent(page, dark = 128) {
  let first = -1;
  let last = -1;
  for (let y = 0; y < page.height; y++) {
    const row = page.data.subarray(y * page.width, (y + 1) * page.width);
    if (row.some((v) => v < dark)) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return first < 0 ? null : { top: first / page.pxPerMm, bottom: (last + 1) / page.pxPerMm };
}
