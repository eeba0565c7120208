// Scrolls the message list at 3,000 px/s for 5 s, one step each frame, and answers through
// `done` the frame rate, the longest frame and where it got to, and which web faces were still
// loading when it began (and how many had loaded) and which finished within the longest frame (a face is fetched and decoded
// when a character of its first shows; WebKit reports a face still loading past its block period
// as "error" until it has loaded). Run as it is in WebKitGTK (by WebDriver) and in Chromium
// (by chromium_scroll.mjs), so both measure the same work.
const list = document.querySelector("[role=listbox][aria-label=Messages]");
const frames = [];
const faceName = (f) => `${f.family} ${f.weight}`;
const loadingAtStart = [...document.fonts].filter((f) => f.status === "loading" || f.status === "error").map(faceName);
const loadedAtStart = [...document.fonts].filter((f) => f.status === "loaded").length;
const faceState = new Map([...document.fonts].map((f) => [f, f.status]));
const facesLoaded = [];
const top0 = list.scrollTop;
let start = null;
let last = 0;
const step = (now) => {
  if (start === null) {
    start = last = now;
    requestAnimationFrame(step);
    return;
  }
  frames.push(now - last);
  last = now;
  const loaded = [];
  for (const f of document.fonts) {
    if (f.status === "loaded" && faceState.get(f) !== "loaded") loaded.push(faceName(f));
    faceState.set(f, f.status);
  }
  facesLoaded.push(loaded);
  const t = now - start;
  list.scrollTop = top0 + (3000 * t) / 1000;
  if (t < 5000) {
    requestAnimationFrame(step);
    return;
  }
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const rows = [...list.querySelectorAll("[role=option]")].map((e) => Number(e.getAttribute("aria-posinset")));
  const worst = Math.max(...frames);
  const worstAt = frames.indexOf(worst);
  done({ fps: 1000 / mean, worst, worstAt, frames: frames.length, top: list.scrollTop, row: Math.max(...rows),
         loadingAtStart, loadedAtStart, loadedInWorst: facesLoaded[worstAt] });
};
requestAnimationFrame(step);
