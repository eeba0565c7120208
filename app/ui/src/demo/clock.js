// The demo's "now": a wall clock that starts at a chosen instant and runs on from there. The
// browser preview's ?now= switch sets it for the page, and the test harnesses set it for every
// page and unit test, so the demo's calendar (generated around today) is the same on every run.
// Timers and performance.now() are left alone: only what Date reads is moved. Plain JavaScript,
// so that the Node test harness imports it as it is.

/** Reads an instant: milliseconds since 1970, or a date or date-time that Date.parse reads. */
export function parseInstant(text) {
  if (!text) return null;
  const t = /^-?\d+$/.test(text) ? Number(text) : Date.parse(text);
  return Number.isFinite(t) && Math.abs(t) <= 8.64e15 ? t : null;
}

/**
 * Moves `scope`'s Date so that it reads `at` now and runs on from there. Self-contained: the
 * browser harness hands its source to each page as an init script.
 */
export function startClockAt(scope, at) {
  const base = scope.Date.__real ?? scope.Date;
  const offset = at - base.now();
  const now = () => base.now() + offset;
  function Shifted(...args) {
    if (!new.target) return new base(now()).toString();
    return args.length === 0 ? new base(now()) : new base(...args);
  }
  Shifted.prototype = base.prototype;
  Object.defineProperties(Shifted, {
    now: { value: now, writable: true, configurable: true },
    parse: { value: base.parse, writable: true, configurable: true },
    UTC: { value: base.UTC, writable: true, configurable: true },
    __real: { value: base },
  });
  scope.Date = Shifted;
}
