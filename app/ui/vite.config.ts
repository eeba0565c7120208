import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

// The dev server's own policy: it needs 'unsafe-inline' and a websocket for module reloading,
// which is why it never applies to a build (the shell and the test server send the page policy).
const devPolicy =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data:; " +
  "connect-src 'self' ws://127.0.0.1:5174 ipc:; frame-src 'self' about:; object-src 'none'";

export default defineConfig({
  root,
  base: "/",
  // JSX through the bundler's own transform; no React plug-in is needed for a build.
  oxc: { jsx: { runtime: "automatic" } },
  server: {
    host: "127.0.0.1",
    port: 5174,
    strictPort: true,
    headers: { "Content-Security-Policy": devPolicy },
  },
  worker: { format: "es" },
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
    // A loaded two-core machine runs these several times slower than a workstation.
    testTimeout: 60_000,
  },
});
