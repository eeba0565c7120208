// A stand-in for the shell's document-start bridge, installed with page.addInitScript: it
// records every invoke (command, body, headers) in window.__bridgeCalls, answers from a table
// of {command: {ok: value} | {err: value}}, and window.__bridgeEmit(event, payload) pushes a
// window event to the page's listeners the way the shell does. An answer with `hold: true` stays
// pending until window.__bridgeRelease(command) settles every held call of that command;
// window.__bridgeAnswers is the table itself, which a test may change while the page runs. An
// entry {by: "account_id", answers: {"1": {ok}, "2": {ok}}} answers by that argument's value.
export function fakeBridgeScript({ label = "main", answers = {} } = {}) {
  return {
    arg: { label, answers },
    content: (cfg) => {
      const callbacks = new Map();
      const listeners = new Map(); // eventId -> {event, handler}
      let nextCallback = 1;
      let nextEvent = 1;
      const calls = [];
      const held = new Map(); // command -> [settle]
      window.__bridgeCalls = calls;
      window.__bridgeAnswers = cfg.answers;
      window.__bridgeRelease = (cmd) => {
        const list = held.get(cmd) ?? [];
        held.delete(cmd);
        for (const settle of list) settle();
        return list.length;
      };
      const copy = (v) => (v instanceof ArrayBuffer || ArrayBuffer.isView(v) ? { bytes: v.byteLength } : structuredClone(v));
      window.morvaneBridge = Object.freeze({
        label: cfg.label,
        invoke(cmd, payload, options) {
          calls.push({ cmd, body: payload === undefined ? null : copy(payload), headers: options?.headers ?? null });
          if (cmd === "plugin:event|listen") {
            const id = nextEvent++;
            listeners.set(id, { event: payload.event, handler: payload.handler });
            return Promise.resolve(id);
          }
          if (cmd === "plugin:event|unlisten") {
            listeners.delete(payload.eventId);
            return Promise.resolve(null);
          }
          const entry = cfg.answers[cmd];
          const a = entry?.by ? entry.answers[String(payload?.[entry.by])] : entry;
          if (!a) return Promise.reject(`Command ${cmd} not found`);
          const answer = () => ("err" in a ? Promise.reject(structuredClone(a.err)) : Promise.resolve(structuredClone(a.ok)));
          if (!a.hold) return answer();
          return new Promise((resolve) => {
            if (!held.has(cmd)) held.set(cmd, []);
            held.get(cmd).push(() => resolve(answer()));
          });
        },
        registerCallback(fn, once) {
          const id = nextCallback++;
          callbacks.set(id, { fn, once: !!once });
          return id;
        },
        forgetCallback(id) {
          callbacks.delete(id);
        },
      });
      window.__bridgeListeners = () => [...listeners.values()].map((l) => l.event);
      window.__bridgeEmit = (event, payload) => {
        for (const [id, l] of listeners) {
          if (l.event !== event) continue;
          const cb = callbacks.get(l.handler);
          if (!cb) continue;
          if (cb.once) callbacks.delete(l.handler);
          // The shell hands over JSON text and the page parses it; nothing is evaluated.
          cb.fn(JSON.parse(JSON.stringify({ event, id, payload })));
        }
      };
    },
  };
}

/** Installs the fake bridge on a page before any of its scripts run. */
export async function installFakeBridge(page, options) {
  const { content, arg } = fakeBridgeScript(options);
  await page.addInitScript(content, arg);
}
