import { afterEach, describe, expect, test, vi } from "vitest";
import { MAX_INFLIGHT, MAX_RESIDENT, PAGE_SIZE, PageCache } from "../../src/mail/pageCache";
import type { Page } from "../../src/backend/types";

interface Row {
  i: number;
  v: number;
}

/** A fetcher whose answers the test releases; it counts calls and requests in flight. */
function countingFetcher(total: number) {
  const waiting: { offset: number; limit: number; resolve: (p: Page<Row>) => void; reject: (e: unknown) => void }[] = [];
  const stats = { calls: 0, inflight: 0, maxInflight: 0 };
  let version = 1;
  const fetcher = (offset: number, limit: number) =>
    new Promise<Page<Row>>((resolve, reject) => {
      stats.calls++;
      stats.inflight++;
      stats.maxInflight = Math.max(stats.maxInflight, stats.inflight);
      const done = () => stats.inflight--;
      waiting.push({
        offset,
        limit,
        resolve: (p) => {
          done();
          resolve(p);
        },
        reject: (e) => {
          done();
          reject(e);
        },
      });
    });
  const answer = (w: (typeof waiting)[number]) => {
    const items: Row[] = [];
    for (let i = w.offset; i < Math.min(total, w.offset + w.limit); i++) items.push({ i, v: version });
    w.resolve({ total, items });
  };
  return {
    fetcher,
    stats,
    waiting,
    setVersion: (v: number) => (version = v),
    /** Answers every waiting request (and the ones those answers start) until none is left. */
    async drain() {
      while (waiting.length) {
        answer(waiting.shift()!);
        await Promise.resolve();
        await Promise.resolve();
      }
    },
    async answerNext() {
      answer(waiting.shift()!);
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("page cache", () => {
  test("a walk over 300,000 rows keeps at most 2 requests in flight and 16 pages resident", async () => {
    const f = countingFetcher(300_000);
    const cache = new PageCache(f.fetcher);
    let maxResident = 0;
    cache.subscribe(() => (maxResident = Math.max(maxResident, cache.pages.size)));
    for (let first = 0; first < 300_000; first += 700) {
      cache.ensure(first - 30, first + 20 + 30);
      // Only part of the answers arrive before the next move, as while scrolling fast.
      if (f.waiting.length) await f.answerNext();
    }
    cache.ensure(299_950 - 30, 299_999 + 30);
    await f.drain();
    expect(f.stats.maxInflight).toBeLessThanOrEqual(MAX_INFLIGHT);
    expect(maxResident).toBeLessThanOrEqual(MAX_RESIDENT);
    expect(cache.total).toBe(300_000);
    // The last range is loaded.
    expect(cache.get(299_999)?.i).toBe(299_999);
  });

  test("answers that arrive after invalidate or dispose are dropped", async () => {
    const f = countingFetcher(1000);
    const cache = new PageCache(f.fetcher);
    cache.ensure(0, 50);
    const old = f.waiting.shift()!;
    cache.invalidate();
    f.setVersion(2);
    await f.drain(); // the refetch of page 0
    old.resolve({ total: 5, items: [{ i: 0, v: 1 }] });
    await Promise.resolve();
    expect(cache.total).toBe(1000);
    expect(cache.get(0)).toEqual({ i: 0, v: 2 });

    const d = new PageCache(f.fetcher);
    let notified = 0;
    d.subscribe(() => notified++);
    d.ensure(0, 50);
    d.dispose();
    await f.drain();
    expect(notified).toBe(0);
    expect(d.get(0)).toBeUndefined();
    expect(d.total).toBe(-1);
  });

  test("after invalidate the old rows stay visible until their page is fetched again", async () => {
    const f = countingFetcher(1000);
    const cache = new PageCache(f.fetcher);
    cache.ensure(0, 150);
    await f.drain();
    expect(cache.get(120)).toEqual({ i: 120, v: 1 });
    f.setVersion(2);
    cache.invalidate();
    expect(f.waiting.map((w) => w.offset)).toEqual([0, 100]);
    expect(cache.get(120)).toEqual({ i: 120, v: 1 });
    expect(cache.getFresh(120)).toBeUndefined();
    await f.answerNext(); // page 0 lands, page 1 still shows its old rows
    expect(cache.get(5)).toEqual({ i: 5, v: 2 });
    expect(cache.get(120)).toEqual({ i: 120, v: 1 });
    await f.drain();
    expect(cache.get(120)).toEqual({ i: 120, v: 2 });
    expect(cache.stale.size).toBe(0);
  });

  test("a page that keeps failing is asked for again after 0.5, 1, 2, 4 s …, not in a loop", async () => {
    vi.useFakeTimers();
    const times: number[] = [];
    const cache = new PageCache<Row>(() => {
      times.push(Date.now());
      return Promise.reject({ kind: "io", message: "busy" });
    });
    // The view asks again after every change notification, as a render does.
    cache.subscribe(() => cache.ensure(0, 50));
    const start = Date.now();
    cache.ensure(0, 50);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(times.length).toBeLessThanOrEqual(6);
    expect(times.map((t) => t - start)).toEqual([0, 500, 1500, 3500, 7500]);
    expect(cache.lastError).toEqual({ kind: "io", message: "busy" });
    expect(cache.get(0)).toBeUndefined();
    cache.dispose();
  });

  test("a success and an invalidate reset the back-off", async () => {
    vi.useFakeTimers();
    let fail = true;
    let calls = 0;
    const cache = new PageCache<Row>(async (offset) => {
      calls++;
      if (fail) throw { kind: "io", message: "busy" };
      return { total: 10, items: [{ i: offset, v: 1 }] };
    });
    cache.ensure(0, 5);
    await vi.advanceTimersByTimeAsync(1600); // calls at 0, 500, 1500
    expect(calls).toBe(3);
    cache.invalidate(); // asks at once
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(4);
    fail = false;
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toBe(5);
    expect(cache.lastError).toBeNull();
    expect(cache.get(0)).toEqual({ i: 0, v: 1 });
  });

  test("eviction ends when all resident pages are wanted, even 20 of them", async () => {
    const f = countingFetcher(100_000);
    const cache = new PageCache(f.fetcher);
    cache.ensure(0, 20 * PAGE_SIZE - 1);
    await f.drain();
    expect(cache.pages.size).toBe(20);
    // Moving away lets the cache shrink back to its limit, least recently used first.
    cache.ensure(50_000, 50_050);
    await f.drain();
    expect(cache.pages.size).toBe(MAX_RESIDENT);
    expect(cache.get(50_010)?.i).toBe(50_010);
    expect(cache.get(0)).toBeUndefined();
    expect(cache.get(1999)?.i).toBe(1999);
  });

  test("patchWhere changes resident and stale rows and notifies only on a change", async () => {
    const f = countingFetcher(300);
    const cache = new PageCache(f.fetcher);
    cache.ensure(0, 250);
    await f.drain();
    cache.invalidate();
    let notified = 0;
    cache.subscribe(() => notified++);
    cache.patchWhere((r) => r.i === 7, (r) => ({ ...r, v: 9 }));
    expect(cache.get(7)).toEqual({ i: 7, v: 9 });
    expect(notified).toBe(1);
    cache.patchWhere(() => false, (r) => r);
    expect(notified).toBe(1);
  });
});
