// DOMPurify under jsdom, timed on the corpus the sanitiser benchmark wrote.
// Usage: node peer.js MANIFEST; prints {"kinds": {name: [ns per call, ...]}} on stdout.
'use strict';
const fs = require('fs');
const path = require('path');
const { JSDOM } = require('jsdom');
const createDOMPurify = require('dompurify');

const manifestPath = process.argv[2];
const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
const dir = path.dirname(manifestPath);
const config = { WHOLE_DOCUMENT: true };

// jsdom keeps what a window's parses made alive until the window closes, so each round gets a
// fresh window, made and closed outside the timed calls.
let window = null;
let purify = null;
function freshPurify() {
  if (window) window.close();
  window = new JSDOM('').window;
  purify = createDOMPurify(window);
}
freshPurify();

let sink = 0;
const out = { dompurify: purify.version, kinds: {} };
for (const kind of manifest.kinds) {
  const docs = kind.files.map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  for (let w = 0; w < kind.warmup; ++w) {
    freshPurify();
    for (const d of docs) sink += purify.sanitize(d, config).length;
  }
  const times = [];
  for (let r = 0; r < kind.rounds; ++r) {
    freshPurify();
    global.gc?.();
    for (const d of docs) {
      const t0 = process.hrtime.bigint();
      sink += purify.sanitize(d, config).length;
      times.push(Number(process.hrtime.bigint() - t0));
    }
  }
  out.kinds[kind.name] = times;
}
out.sink = sink;
process.stdout.write(JSON.stringify(out));
