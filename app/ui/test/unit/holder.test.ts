import { afterEach, describe, expect, test, vi } from "vitest";
import type { Backend } from "../../src/backend/backend";
import { getBackend, isDesktop, nextRequestId, resetBackend, setBackend } from "../../src/backend/holder";
import type { Scheduler } from "../../src/backend/batching";
import { installBridge } from "./support";

afterEach(() => {
  resetBackend();
  vi.unstubAllGlobals();
});

function fakeBackend() {
  const listeners = new Map<string, (p: unknown) => void>();
  const backend = {
    kind: "mock",
    listen(event: string, cb: (p: unknown) => void) {
      listeners.set(event, cb);
      return () => listeners.delete(event);
    },
    async account_list() {
      return [];
    },
  } as unknown as Backend;
  return { backend, fire: (event: string, p: unknown) => listeners.get(event)?.(p) };
}

describe("holder", () => {
  test("getBackend before setBackend throws", () => {
    expect(() => getBackend()).toThrow("backend not initialised");
  });

  test("isDesktop follows the bridge object", () => {
    vi.stubGlobal("window", { location: { search: "" } });
    expect(isDesktop()).toBe(false);
    installBridge();
    expect(isDesktop()).toBe(true);
  });

  test("request ids count up by one per request", () => {
    const a = nextRequestId();
    expect([nextRequestId(), nextRequestId()]).toEqual([a + 1, a + 2]);
  });

  test("the installed backend batches its events and passes other members through", async () => {
    let frame: (() => void) | null = null;
    const scheduler: Scheduler = {
      requestFrame: (cb) => ((frame = cb), 1),
      cancelFrame: () => (frame = null),
      setTimer: () => 0,
      clearTimer: () => {},
    };
    const { backend, fire } = fakeBackend();
    const installed = setBackend(backend, scheduler);
    expect(getBackend()).toBe(installed);
    expect(installed.kind).toBe("mock");
    await expect(installed.account_list()).resolves.toEqual([]);
    const seen: unknown[] = [];
    installed.listen("mail://new", (p) => seen.push(p));
    fire("mail://new", 1);
    fire("mail://new", 2);
    expect(seen).toEqual([]);
    frame!();
    expect(seen).toEqual([1, 2]);
  });

  test("a second setBackend replaces the first", () => {
    setBackend(fakeBackend().backend);
    const second = { ...fakeBackend().backend, kind: "desktop" } as Backend;
    setBackend(second);
    expect(getBackend().kind).toBe("desktop");
  });
});
