// The save scheduler under fake timers: when saves start, that a change made during a save is
// saved after it, retries of failed saves, flush and the status it reports.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Autosave, type SaveStatus } from "../../src/compose/autosave";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

/** A save function that takes `ms`, fails while `refuse` holds, and records when each save started. */
function fakeCore(ms = 200) {
  const core = {
    starts: [] as number[],
    refuse: null as string | null,
    save: () => {
      core.starts.push(Date.now());
      const refuse = core.refuse;
      if (ms === 0) return refuse ? Promise.reject({ kind: "io", message: refuse }) : Promise.resolve(Date.now());
      return new Promise<number>((ok, fail) =>
        setTimeout(() => (refuse ? fail({ kind: "io", message: refuse }) : ok(Date.now())), ms),
      );
    },
  };
  return core;
}

const typeUntil = (a: Autosave, end: number, every = 50, from = 0) => {
  for (let t = from; t <= end; t += every) setTimeout(() => a.markDirty(), t);
};

describe("when saves start", () => {
  test("under continuous typing the first save starts at 800 ms, the next about 800 ms after the first change made during it", async () => {
    const core = fakeCore(200);
    const a = new Autosave(core.save);
    a.markDirty();
    typeUntil(a, 3000, 50, 25);
    await vi.advanceTimersByTimeAsync(2000);
    // The save runs from 800 to 1000; the first change during it is at 825.
    expect(core.starts).toEqual([800, 1625]);
    a.dispose();
  });

  test("a pause in typing saves 800 ms after the first change, not 1000 ms after the last", async () => {
    const core = fakeCore(10);
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(300);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(499);
    expect(core.starts).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.starts).toEqual([800]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.starts).toEqual([800]);
    expect(a.dirty).toBe(false);
  });

  test("a change made while a save is under way is saved after it", async () => {
    const core = fakeCore(500);
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(900); // the save runs from 800 to 1300
    a.markDirty();
    await vi.advanceTimersByTimeAsync(400);
    expect(a.dirty).toBe(true);
    expect(a.status.state).toBe("dirty");
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.starts).toEqual([800, 1700]);
    expect(a.dirty).toBe(false);
    expect(a.status.state).toBe("saved");
  });

  test("never two saves at once", async () => {
    let running = 0;
    let most = 0;
    const a = new Autosave(async () => {
      most = Math.max(most, ++running);
      await new Promise((r) => setTimeout(r, 700));
      running--;
      return Date.now();
    });
    typeUntil(a, 6000, 30);
    const flushes = [1000, 2500, 4000].map((t) => new Promise((r) => setTimeout(r, t)).then(() => a.flush()));
    await vi.advanceTimersByTimeAsync(12000);
    await Promise.all(flushes);
    expect(most).toBe(1);
    expect(a.dirty).toBe(false);
  });
});

describe("failed saves", () => {
  test("are retried after 1, 2 and 4 s, and a success resets the delay to 1 s", async () => {
    const core = fakeCore(0);
    core.refuse = "disk full";
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(800 + 1000 + 2000 + 4000);
    expect(core.starts).toEqual([800, 1800, 3800, 7800]);
    expect(a.status).toEqual({ state: "error", savedAt: null, error: "disk full" });
    core.refuse = null;
    await vi.advanceTimersByTimeAsync(8000);
    expect(core.starts).toEqual([800, 1800, 3800, 7800, 15800]);
    expect(a.status.state).toBe("saved");
    core.refuse = "gone again";
    a.markDirty();
    await vi.advanceTimersByTimeAsync(800 + 1000);
    expect(core.starts.slice(5)).toEqual([16600, 17600]);
    a.dispose();
  });

  test("the retry delay stops doubling at 30 s", async () => {
    const core = fakeCore(0);
    core.refuse = "down";
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(800 + 1000 + 2000 + 4000 + 8000 + 16000 + 30000 + 30000);
    const gaps = core.starts.slice(1).map((t, i) => t - core.starts[i]);
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    a.dispose();
  });

  test("typing during an error does not hide it", async () => {
    const core = fakeCore(0);
    core.refuse = "disk full";
    const a = new Autosave(core.save);
    const seen: SaveStatus[] = [];
    a.onStatus((s) => seen.push(s));
    a.markDirty();
    await vi.advanceTimersByTimeAsync(900);
    a.markDirty();
    expect(a.status.state).toBe("error");
    expect(seen.map((s) => s.state)).toEqual(["dirty", "saving", "error"]);
    a.dispose();
  });
});

describe("flush", () => {
  test("with nothing changed saves nothing", async () => {
    const core = fakeCore();
    const a = new Autosave(core.save);
    await a.flush();
    a.markSaved(5);
    await a.flush();
    expect(core.starts).toEqual([]);
  });

  test("saves what changed at once and waits for it", async () => {
    const core = fakeCore(100);
    const a = new Autosave(core.save);
    a.markDirty();
    const done = a.flush();
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(core.starts).toEqual([0]);
    expect(a.dirty).toBe(false);
  });

  test("saves again a change made during the save it waited for", async () => {
    const core = fakeCore(100);
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(850);
    a.markDirty();
    const done = a.flush();
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(core.starts).toEqual([800, 900]);
    expect(a.dirty).toBe(false);
  });

  test("against a refusing core fails with the core's message", async () => {
    const core = fakeCore(0);
    core.refuse = "mailbox store is read-only";
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(800);
    const done = a.flush();
    const check = expect(done).rejects.toThrow("mailbox store is read-only");
    await vi.advanceTimersByTimeAsync(0);
    await check;
    expect(a.dirty).toBe(true);
  });
});

describe("status", () => {
  test("moves dirty → saving → saved with the core's time, and reports only changes", async () => {
    const core = fakeCore(100);
    const a = new Autosave(core.save);
    const seen: SaveStatus[] = [];
    a.onStatus((s) => seen.push(s));
    a.markDirty();
    a.markDirty();
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual([
      { state: "dirty", savedAt: null, error: null },
      { state: "saving", savedAt: null, error: null },
      { state: "saved", savedAt: 900, error: null },
    ]);
  });

  test("dispose stops the timers, and a save under way still completes", async () => {
    const core = fakeCore(100);
    const a = new Autosave(core.save);
    a.markDirty();
    await vi.advanceTimersByTimeAsync(850);
    a.markDirty();
    a.dispose();
    a.markDirty();
    await vi.advanceTimersByTimeAsync(10000);
    expect(core.starts).toEqual([800]);
  });
});
