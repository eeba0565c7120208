// Delivery of window events to the views: every event's callback is queued and the queue runs
// on the next animation frame or after 100 ms, whichever comes first, so that a burst of core
// events reaches the views at most once per frame, in arrival order.

export interface Scheduler {
  requestFrame?: (cb: () => void) => number;
  cancelFrame?: (handle: number) => void;
  setTimer: (cb: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export const FLUSH_TIMEOUT_MS = 100;

export function pageScheduler(): Scheduler {
  const g = globalThis as typeof globalThis & {
    requestAnimationFrame?: (cb: () => void) => number;
    cancelAnimationFrame?: (h: number) => void;
  };
  return {
    requestFrame: typeof g.requestAnimationFrame === "function" ? (cb) => g.requestAnimationFrame!(cb) : undefined,
    cancelFrame: typeof g.cancelAnimationFrame === "function" ? (h) => g.cancelAnimationFrame!(h) : undefined,
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export interface Batcher {
  /** Queues one call of `cb` with `payload`. */
  push(cb: (payload: unknown) => void, payload: unknown): void;
  /** Number of flushes run so far (for measurements). */
  readonly flushes: number;
}

export function createBatcher(scheduler: Scheduler = pageScheduler()): Batcher {
  let queue: Array<[(payload: unknown) => void, unknown]> = [];
  let frame: number | undefined;
  let timer: unknown;
  let scheduled = false;
  let flushes = 0;

  const flush = () => {
    if (!scheduled) return;
    scheduled = false;
    if (frame !== undefined) scheduler.cancelFrame?.(frame);
    if (timer !== undefined) scheduler.clearTimer(timer);
    frame = undefined;
    timer = undefined;
    const calls = queue;
    queue = [];
    flushes++;
    for (const [cb, payload] of calls) {
      try {
        cb(payload);
      } catch (e) {
        console.error("event callback failed:", e);
      }
    }
  };

  return {
    push(cb, payload) {
      queue.push([cb, payload]);
      if (scheduled) return;
      scheduled = true;
      if (scheduler.requestFrame) frame = scheduler.requestFrame(flush);
      timer = scheduler.setTimer(flush, FLUSH_TIMEOUT_MS);
    },
    get flushes() {
      return flushes;
    },
  };
}
