import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { fontStacks } from "./src/styles/fontStacks";

const root = import.meta.dirname;

// The dev server's own policy: it needs 'unsafe-inline' and a websocket for module reloading,
// which is why it never applies to a build (the shell and the test server send the page policy).
const devPolicy =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data:; " +
  "connect-src 'self' ws://127.0.0.1:5174 ipc:; frame-src 'self' about:; object-src 'none'";

/**
 * The compose page starts its locale worker and its backend before it loads the rest of itself
 * (src/pages/compose.tsx); the page names the rest's modules as well, so that they are fetched and
 * compiled while its first module loads and runs.
 */
function preloadComposeStart(): Plugin {
  return {
    name: "morvane-preload-compose-start",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("compose.html")) return;
        const start = Object.values(ctx.bundle).find((c) => c.type === "chunk" && c.facadeModuleId?.endsWith("/src/pages/composeStart.tsx"));
        if (!start || start.type !== "chunk") return;
        const files = new Set<string>();
        const visit = (file: string) => {
          if (files.has(file)) return;
          files.add(file);
          const chunk = ctx.bundle![file];
          if (chunk?.type === "chunk") for (const i of chunk.imports) visit(i);
        };
        visit(start.fileName);
        return [...files].filter((f) => !html.includes(`/${f}"`)).map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${f}` }, injectTo: "head" as const }));
      },
    },
  };
}

/**
 * The npm packages whose code the build ships, pages and workers alike, written to
 * dist-meta/bundled-packages.json for the licence texts the program installs (app/shell).
 */
const bundled = new Set<string>();
function recordBundledPackages(write: boolean): Plugin {
  return {
    name: "morvane-bundled-packages",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk") continue;
        for (const id of Object.keys(out.modules)) {
          if (out.modules[id].renderedLength === 0) continue;
          const m = /.*node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id.replaceAll("\\", "/"));
          if (m) bundled.add(m[1]);
        }
      }
    },
    closeBundle() {
      if (!write) return;
      const packages = [...bundled].sort().map((name) => {
        const json = JSON.parse(readFileSync(resolve(root, "node_modules", name, "package.json"), "utf8"));
        return { name, version: json.version, license: json.license ?? null };
      });
      mkdirSync(resolve(root, "dist-meta"), { recursive: true });
      writeFileSync(resolve(root, "dist-meta", "bundled-packages.json"), JSON.stringify(packages, null, 2) + "\n");
    },
  };
}

/** The interface's font stacks for the desktop shell, as dist/font-stacks.json (src/styles/fontStacks.ts). */
function writeFontStacks(): Plugin {
  return {
    name: "morvane-font-stacks",
    apply: "build",
    generateBundle() {
      const read = (name: string) => readFileSync(resolve(root, "src", "styles", name), "utf8");
      const stacks = fontStacks(read("fonts.css"), read("fonts.generated.css"));
      this.emitFile({ type: "asset", fileName: "font-stacks.json", source: JSON.stringify(stacks) + "\n" });
    },
  };
}

/**
 * The mail frames' script as dist/mail-frame.js: the page policy lists the hash of every script
 * file, and a frame made from a srcdoc inherits that policy (src/reader/frameChannel.ts).
 */
function writeMailFrameScript(): Plugin {
  return {
    name: "morvane-mail-frame",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "mail-frame.js", source: readFileSync(resolve(root, "src", "reader", "mail-frame.js"), "utf8") });
    },
  };
}

/**
 * The commit the front-end is built from, told as the program's build tells its own
 * (cmake/MorvaneCommit.cmake): "-modified" after it for uncommitted changes to tracked files.
 */
function buildCommit(): string {
  const git = (...args: string[]) => execFileSync("git", ["-C", root, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  try {
    const head = git("rev-parse", "--short=12", "HEAD");
    return git("status", "--porcelain", "--untracked-files=no") ? `${head}-modified` : head;
  } catch {
    return "not recorded (built outside a git checkout)";
  }
}

export default defineConfig({
  root,
  define: { __MORVANE_COMMIT__: JSON.stringify(buildCommit()) },
  base: "/",
  // JSX through the bundler's own transform; no React plug-in is needed for a build.
  oxc: { jsx: { runtime: "automatic" } },
  server: {
    host: "127.0.0.1",
    port: 5174,
    strictPort: true,
    headers: { "Content-Security-Policy": devPolicy },
  },
  plugins: [preloadComposeStart(), recordBundledPackages(true), writeFontStacks(), writeMailFrameScript()],
  worker: { format: "es", plugins: () => [recordBundledPackages(false)] },
  build: {
    outDir: resolve(root, "dist"),
    emptyOutDir: true,
    // Every asset stays a file under /assets/ (the page policy allows no inline script).
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        compose: resolve(root, "compose.html"),
        message: resolve(root, "message.html"),
      },
    },
  },
  test: {
    include: ["test/unit/**/*.test.ts"],
    environment: "node",
    setupFiles: ["test/unit/clock.setup.mjs"],
    // A loaded two-core machine runs these several times slower than a workstation.
    testTimeout: 60_000,
  },
});
