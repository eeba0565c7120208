// Scrolls the message list at 3,000 px/s for 5 s, one step each frame, and answers through
// `done` the frame rate, the longest frame and where it got to. Run as it is in WebKitGTK (by
// WebDriver) and in Chromium (by chromium_scroll.mjs), so both measure the same work.
const list = document.querySelector("[role=listbox][aria-label=Messages]");
const frames = [];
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
  const t = now - start;
  list.scrollTop = top0 + (3000 * t) / 1000;
  if (t < 5000) {
    requestAnimationFrame(step);
    return;
  }
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const rows = [...list.querySelectorAll("[role=option]")].map((e) => Number(e.getAttribute("aria-posinset")));
  const worst = Math.max(...frames);
  done({ fps: 1000 / mean, worst, worstAt: frames.indexOf(worst), frames: frames.length, top: list.scrollTop, row: Math.max(...rows) });
};
requestAnimationFrame(step);
