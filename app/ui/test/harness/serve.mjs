// A loopback static server for app/ui/dist: answers a path that names no file with index.html
// (as the shell's asset scheme does) and sends the page policy with every page.
// As a program: node test/harness/serve.mjs [--port N] [--dist DIR] serves until stopped.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

// As the shell's policy lists the hash of every script of the build: the mail frames' script,
// which a frame made from a srcdoc runs under this policy too.
const FRAME_SCRIPT_HASH = createHash("sha256")
  .update(readFileSync(fileURLToPath(new URL("../../src/reader/mail-frame.js", import.meta.url))))
  .digest("base64");

export const PAGE_POLICY =
  `default-src 'self'; script-src 'self' 'sha256-${FRAME_SCRIPT_HASH}'; style-src` +
  " 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data:; connect-src ipc:; " +
  "frame-src 'self' about:; object-src 'none'; base-uri 'none'; form-action 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".txt": "text/plain",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
  ".png": "image/png",
};

export const DEFAULT_DIST = fileURLToPath(new URL("../../dist", import.meta.url));

async function isFile(p) {
  try {
    return (await stat(p)).isFile();
  } catch {
    return false;
  }
}

/** Resolves a request path to a file below dist, with the fallbacks of the asset scheme. */
async function lookup(dist, urlPath) {
  let path;
  try {
    path = decodeURIComponent(urlPath.split("?")[0].split("#")[0]);
  } catch {
    path = "/";
  }
  path = path.replace(/\/$/, "") || "/index.html";
  const base = resolve(dist);
  const candidates = [path, `${path}.html`, `${path}/index.html`, "/index.html"];
  for (const c of candidates) {
    const full = normalize(join(base, c));
    if (full !== base && !full.startsWith(base + sep)) continue;
    if (await isFile(full)) return full;
  }
  return null;
}

/** Starts the server on 127.0.0.1; resolves with {url, close}. Port 0 picks a free one. */
export async function serveDist({ dist = process.env.MORVANE_UI_DIST || DEFAULT_DIST, port = 0 } = {}) {
  const server = createServer(async (req, res) => {
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405).end();
      return;
    }
    const file = await lookup(dist, req.url ?? "/");
    if (!file) {
      res.writeHead(500, { "Content-Type": "text/plain" }).end(`asset not found: ${req.url}`);
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_POLICY;
    // As the shell does: the mail frames' opaque origin loads the faces across origins.
    if ((req.url ?? "").startsWith("/fonts/")) headers["Access-Control-Allow-Origin"] = "*";
    const body = await readFile(file);
    res.writeHead(200, headers);
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", ok);
  });
  const { port: actual } = server.address();
  return {
    url: `http://127.0.0.1:${actual}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name, def) => {
    const i = args.lastIndexOf(name); // the last one given wins, so `npm run preview -- --port N` works
    return i >= 0 ? args[i + 1] : def;
  };
  const { url } = await serveDist({ dist: opt("--dist", undefined), port: Number(opt("--port", "4173")) });
  console.log(`Morvane browser preview (demo mailbox): ${url}/`);
}
