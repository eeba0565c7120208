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

  // The native side calls this with the JSON text of a batch of events, each with the
  // registrations (id and callback) it goes to: [[name, [[id, handler], ...], payload text], ...].
  const deliver = (batch) => {
    for (const [event, regs, json] of JSON.parse(batch)) {
      let payload;
      try {
        payload = JSON.parse(json);
      } catch (e) {
        console.error(e);
        continue;
      }
      for (const [id, handler] of regs) {
        try {
          call(handler, { event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  };

  const invoke = (cmd, payload, options) => {
    const name = String(cmd);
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
