import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createBatcher, type Scheduler } from "../../src/backend/batching";

/** A scheduler whose frames fire only when the test says so; timers are Vitest's fake ones. */
function frames(withFrames = true) {
  let pending: Array<{ id: number; cb: () => void }> = [];
  let next = 1;
  const scheduler: Scheduler = {
    requestFrame: withFrames
      ? (cb) => {
          const id = next++;
          pending.push({ id, cb });
          return id;
        }
      : undefined,
    cancelFrame: (id) => (pending = pending.filter((f) => f.id !== id)),
    setTimer: (cb, ms) => setTimeout(cb, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return {
    scheduler,
    fireFrame() {
      const now = pending;
      pending = [];
      for (const f of now) f.cb();
    },
  };
}

describe("event batching", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("two events in one frame reach their callbacks in order, on the frame", () => {
    const f = frames();
    const b = createBatcher(f.scheduler);
    const seen: string[] = [];
    b.push((p) => seen.push(`a:${p}`), 1);
    b.push((p) => seen.push(`b:${p}`), 2);
    expect(seen).toEqual([]);
    f.fireFrame();
    expect(seen).toEqual(["a:1", "b:2"]);
    expect(b.flushes).toBe(1);
  });

  test("a throwing callback is logged and the next still runs", () => {
    const f = frames();
    const b = createBatcher(f.scheduler);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    b.push(() => {
      throw new Error("view broke");
    }, 1);
    b.push((p) => seen.push(p as number), 2);
    f.fireFrame();
    expect(seen).toEqual([2]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  test("the 100 ms timer flushes when no frame comes", () => {
    const f = frames();
    const b = createBatcher(f.scheduler);
    const seen: number[] = [];
    b.push((p) => seen.push(p as number), 7);
    vi.advanceTimersByTime(99);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([7]);
  });

  test("without animation frames the timer alone delivers", () => {
    const f = frames(false);
    const b = createBatcher(f.scheduler);
    const seen: number[] = [];
    b.push((p) => seen.push(p as number), 1);
    vi.advanceTimersByTime(100);
    expect(seen).toEqual([1]);
  });

  test("exactly one flush when both the frame and the timer fire", () => {
    const f = frames();
    const b = createBatcher(f.scheduler);
    const seen: number[] = [];
    b.push((p) => seen.push(p as number), 1);
    f.fireFrame();
    // An event queued after the flush waits for its own frame, not the first batch's timer.
    b.push((p) => seen.push(p as number), 2);
    vi.advanceTimersByTime(100);
    expect(seen).toEqual([1, 2]);
    expect(b.flushes).toBe(2);
    f.fireFrame();
    vi.advanceTimersByTime(500);
    expect(b.flushes).toBe(2);
  });

  test("a callback that queues another event delivers it in a later flush", () => {
    const f = frames();
    const b = createBatcher(f.scheduler);
    const seen: string[] = [];
    b.push(() => {
      seen.push("first");
      b.push(() => seen.push("second"), null);
    }, null);
    f.fireFrame();
    expect(seen).toEqual(["first"]);
    f.fireFrame();
    expect(seen).toEqual(["first", "second"]);
  });
});
