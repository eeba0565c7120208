// window.morvaneBridge: injected at document start into the top frame of the program's own pages.
// The two place-holders are replaced with JSON string literals by the shell.
(() => {
  'use strict';
  if (window.top !== window || window.morvaneBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.morvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const LABEL = __MORVANE_LABEL__;
  const KEY = __MORVANE_KEY__;

  const callbacks = new Map();
  let nextCallback = 1;
  const listeners = new Map();  // event name -> Map(registration id -> {handler, target})
  let nextListener = 1;

  const registerCallback = (fn, once) => {
    if (typeof fn !== 'function') throw new TypeError('registerCallback needs a function');
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const forgetCallback = (id) => { callbacks.delete(id); };
  const call = (id, value) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  };

  const targets = (target) => {
    if (!target || target.kind === undefined || target.kind === 'Any') return true;
    if (target.kind === 'Window' || target.kind === 'WebviewWindow') return target.label === LABEL;
    return false;
  };

  const listen = (args) => {
    const a = args || {};
    if (typeof a.event !== 'string' || !Number.isSafeInteger(a.handler)) {
      return Promise.reject('invalid args `event` for command `listen`');
    }
    const id = nextListener++;
    if (!listeners.has(a.event)) listeners.set(a.event, new Map());
    listeners.get(a.event).set(id, { handler: a.handler, target: a.target });
    return Promise.resolve(id);
  };
  const unlisten = (args) => {
    const a = args || {};
    const forEvent = listeners.get(a.event);
    if (forEvent) forEvent.delete(a.eventId);
    return Promise.resolve(null);
  };

  // The native side calls this with the event name and the payload's JSON text.
  const deliver = (name, json) => {
    const forEvent = listeners.get(name);
    if (!forEvent || forEvent.size === 0) return;
    const payload = JSON.parse(json);
    for (const [id, reg] of [...forEvent]) {
      if (!targets(reg.target)) continue;
      try {
        call(reg.handler, { event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  const invoke = (cmd, payload, options) => {
    const name = String(cmd);
    if (name === 'plugin:event|listen') return listen(payload);
    if (name === 'plugin:event|unlisten') return unlisten(payload);
    const message = { key: KEY, cmd: name };
    try {
      if (payload instanceof Uint8Array) {
        // Bytes travel as a string of code units 0-255: WebKit carries strings across
        // processes compactly, typed arrays as generic objects (slowly).
        let binary = '';
        for (let i = 0; i < payload.length; i += 0x8000) {
          binary += String.fromCharCode.apply(null, payload.subarray(i, i + 0x8000));
        }
        message.bytes = binary;
        const headers = {};
        if (options && options.headers) {
          for (const [k, v] of Object.entries(options.headers)) headers[String(k)] = String(v);
        }
        message.headers = headers;
      } else {
        message.json = JSON.stringify(payload === undefined ? {} : payload);
      }
    } catch (e) {
      return Promise.reject(e);
    }
    // The reply is "1" or "0" (resolve or reject) followed by the JSON text of the value.
    return post(message).then((reply) => {
      const value = JSON.parse(reply.slice(1));
      if (reply.charAt(0) === '1') return value;
      throw value;
    });
  };

  Object.defineProperty(window, '__morvaneDeliver', { value: deliver });
  Object.defineProperty(window, 'morvaneBridge', {
    value: Object.freeze({ label: LABEL, invoke, registerCallback, forgetCallback }),
  });
})();
