// A fake shell bridge for unit tests: records invokes and answers from a table or a function.
import { vi } from "vitest";

export interface Call {
  cmd: string;
  body: unknown;
  headers?: Record<string, string>;
}

type Answer = (body: unknown) => unknown;

export function installBridge(answers: Record<string, Answer> = {}) {
  const calls: Call[] = [];
  const callbacks = new Map<number, (v: unknown) => void>();
  const listens: { event: string; handler: number; eventId: number; resolve?: () => void }[] = [];
  let nextCallback = 1;
  let nextEvent = 1;
  let holdListen = false;
  const held: Array<() => void> = [];
  const bridge = {
    label: "main",
    invoke(cmd: string, payload?: unknown, options?: { headers?: Record<string, string> }) {
      calls.push({ cmd, body: payload, headers: options?.headers });
      if (cmd === "plugin:event|listen") {
        const p = payload as { event: string; handler: number };
        const eventId = nextEvent++;
        const entry = { event: p.event, handler: p.handler, eventId };
        return new Promise((resolve) => {
          const done = () => {
            listens.push(entry);
            resolve(eventId);
          };
          if (holdListen) held.push(done);
          else done();
        });
      }
      if (cmd === "plugin:event|unlisten") {
        const p = payload as { eventId: number };
        const i = listens.findIndex((l) => l.eventId === p.eventId);
        if (i >= 0) listens.splice(i, 1);
        return Promise.resolve(null);
      }
      const a = answers[cmd];
      if (!a) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(a(payload));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    registerCallback(fn: (v: unknown) => void) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    forgetCallback(id: number) {
      callbacks.delete(id);
    },
  };
  vi.stubGlobal("window", { morvaneBridge: bridge, location: { search: "" } });
  return {
    calls,
    /** Active registrations, by event name. */
    listening: () => listens.map((l) => l.event),
    /** Makes later listen calls wait until release(). */
    hold() {
      holdListen = true;
    },
    release() {
      holdListen = false;
      for (const h of held.splice(0)) h();
    },
    emit(event: string, payload: unknown) {
      for (const l of listens.filter((x) => x.event === event)) {
        callbacks.get(l.handler)?.(JSON.parse(JSON.stringify({ event, id: l.eventId, payload })));
      }
    },
    callbackCount: () => callbacks.size,
  };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
