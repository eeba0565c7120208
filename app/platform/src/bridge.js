// window.morvaneBridge: injected at document start into the top frame of the program's own pages.
// The two place-holders are replaced with JSON string literals by the shell.
(() => {
  'use strict';
  if (window.top !== window || window.morvaneBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.morvane;
  if (!channel) return;
  const postMessage = channel.postMessage.bind(channel);
  // Taken now, so a later change to window.fetch never sees the key.
  const send = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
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

  // A reply is "1" or "0" (resolve or reject) followed by the JSON text of the value.
  const settle = (reply) => {
    const value = JSON.parse(reply.slice(1));
    if (reply.charAt(0) === '1') return value;
    throw value;
  };

  const ipcAddress = (name) => 'ipc://localhost/' + encodeURIComponent(name) + '?key=' + encodeURIComponent(KEY);
  const post = (address, body) => {
    if (!send) return Promise.reject(new TypeError('this call needs fetch'));
    return send(address, { method: 'POST', body, cache: 'no-store', credentials: 'omit' }).then((r) =>
      r.text().then((text) => {
        if (!r.ok) throw text;
        return settle(text);
      }),
    );
  };

  // A message reply may instead be "2" and a ticket: a large reply, collected over the ipc scheme.
  // Its command's later calls go to the ipc scheme themselves and are answered there: one round
  // trip instead of two.
  const largeAnswers = new Set();
  const settleMessage = (name) => (reply) => {
    if (reply.charAt(0) !== '2') return settle(reply);
    largeAnswers.add(name);
    return post(ipcAddress(name) + '&reply=' + encodeURIComponent(reply.slice(1)), new Uint8Array(0));
  };

  // JSON calls out over the ipc scheme: while there are any, the others follow them there, so
  // that the program gets the calls in the order they were made.
  let schemeCalls = 0;
  const sendJson = (name, json) => {
    schemeCalls++;
    const done = () => { schemeCalls--; };
    const sent = post(ipcAddress(name) + '&json=1', json);  // a string body goes as UTF-8
    sent.then(done, done);
    return sent;
  };

  // Raw bytes go as the body of a POST to the ipc scheme, the command, key and headers in the
  // address: the bytes are never copied through a string.
  const sendBytes = (name, bytes, options) => {
    let address = ipcAddress(name);
    if (options && options.headers) {
      for (const [k, v] of Object.entries(options.headers)) {
        address += '&' + encodeURIComponent('h:' + String(k)) + '=' + encodeURIComponent(String(v));
      }
    }
    return post(address, bytes);
  };

  const invoke = (cmd, payload, options) => {
    const name = String(cmd);
    if (payload instanceof Uint8Array) {
      try {
        return sendBytes(name, payload, options);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    let json;
    try {
      json = JSON.stringify(payload === undefined ? {} : payload);
    } catch (e) {
      return Promise.reject(e);
    }
    if (send && (schemeCalls > 0 || largeAnswers.has(name))) return sendJson(name, json);
    return postMessage({ key: KEY, cmd: name, json }).then(settleMessage(name));
  };

  Object.defineProperty(window, '__morvaneDeliver', { value: deliver });
  Object.defineProperty(window, 'morvaneBridge', {
    value: Object.freeze({ label: LABEL, invoke, registerCallback, forgetCallback }),
  });
})();
