// The demo backend in a module worker: the page holds only a proxy that posts each call as
// {id, method, args} and matches the answers by id. Names outside the operation table are
// refused, and "then" stays undefined so the proxy is never taken for a pending result.
import type { Backend } from "../backend/backend";
import type { AppError, Listener } from "../backend/types";
import { OPERATIONS, type MockOptions } from "./operations";

type Answer = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: AppError };
type EventMessage = { event: string; payload: unknown };

export function createWorkerBackend(options: MockOptions = {}): Backend {
  const worker = new Worker(new URL("./mock.worker.ts", import.meta.url), { type: "module", name: "morvane-demo" });
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: AppError) => void }>();
  const listeners = new Map<string, Set<Listener>>();
  let nextId = 1;

  worker.onmessage = (e: MessageEvent<Answer | EventMessage>) => {
    const m = e.data;
    if ("event" in m) {
      for (const cb of [...(listeners.get(m.event) ?? [])]) {
        try {
          cb(m.payload);
        } catch (err) {
          console.error(err);
        }
      }
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.error);
  };
  worker.onerror = (e) => {
    const error: AppError = { kind: "io", message: `demo worker failed: ${e.message}` };
    for (const p of pending.values()) p.reject(error);
    pending.clear();
  };
  // The worker reads the page's clock, which the preview's ?now= and the tests may have moved.
  worker.postMessage({ id: 0, method: "__init", args: [{ ...options, clockAt: Date.now() }] });

  function call(method: string, ...args: unknown[]): Promise<unknown> {
    if (!OPERATIONS.has(method)) return Promise.reject({ kind: "invalid", message: `no method ${method}` });
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      worker.postMessage({ id, method, args });
    });
  }

  function listen(event: string, cb: Listener): () => void {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry: Listener = (p) => cb(p);
    set.add(entry);
    return () => void listeners.get(event)?.delete(entry);
  }

  const fixed: Record<string, unknown> = { kind: "mock", listen, call };
  return new Proxy(fixed, {
    get(target, prop) {
      if (typeof prop !== "string" || prop === "then") return undefined;
      if (prop in target) return target[prop];
      return (...args: unknown[]) => call(prop, ...args);
    },
  }) as unknown as Backend;
}
