import { existsSync, readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";

// The project's bridge contract lives in the shared folder beside the repository (a work tree
// one level further down finds it one level further up).
const shared =
  [process.env.MORVANE_SHARED_DIR, "../../../../../shared", "../../../../../../shared"]
    .filter((p): p is string => !!p)
    .map((p) => (p.startsWith("/") ? new URL(`file://${p}/BRIDGE.md`) : new URL(`${p}/BRIDGE.md`, import.meta.url)))
    .find((u) => existsSync(u)) ?? new URL("file:///nonexistent/BRIDGE.md");
const copy = readFileSync(new URL("../../src/platform/bridge.d.ts", import.meta.url), "utf8");

describe("bridge declaration", () => {
  test.skipIf(!existsSync(shared))("src/platform/bridge.d.ts holds the contract word for word", () => {
    const md = readFileSync(shared, "utf8");
    const block = /```ts\n([\s\S]*?)```/.exec(md);
    expect(block).not.toBeNull();
    expect(copy).toContain(block![1].trim());
  });

  test("nothing but src/platform touches the bridge object", async () => {
    const { readdirSync, statSync } = await import("node:fs");
    const { join } = await import("node:path");
    const root = new URL("../../src", import.meta.url).pathname;
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (!p.includes("/src/platform/") && readFileSync(p, "utf8").includes("morvaneBridge")) offenders.push(p);
      }
    };
    walk(root);
    expect(offenders).toEqual([]);
  });
});
