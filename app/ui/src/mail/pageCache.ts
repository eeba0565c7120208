// Rows of a long list fetched on demand in pages, with a small resident set, a cap on parallel
// requests and generations, so that answers for an older state of the list are dropped.
import type { Page } from "../backend/types";

export type Fetcher<T> = (offset: number, limit: number) => Promise<Page<T>>;

export const PAGE_SIZE = 100;
export const MAX_RESIDENT = 16;
export const MAX_INFLIGHT = 2;
/** The wait before a failed page is asked for again; it doubles with every failure. */
export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 8000;

interface Backoff {
  delay: number;
  due: number;
}

export class PageCache<T> {
  /** Page number to rows, least recently used first. */
  readonly pages = new Map<number, T[]>();
  stale = new Map<number, T[]>();
  readonly inflight = new Set<number>();
  wanted: [number, number] = [0, -1];
  gen = 0;
  total = -1;
  version = 0;
  lastError: unknown = null;
  private disposed = false;
  private readonly listeners = new Set<() => void>();
  private readonly backoff = new Map<number, Backoff>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryDue = 0;

  constructor(private readonly fetcher: Fetcher<T>) {}

  get isDisposed(): boolean {
    return this.disposed;
  }

  get(index: number): T | undefined {
    const p = Math.floor(index / PAGE_SIZE);
    return (this.pages.get(p) ?? this.stale.get(p))?.[index - p * PAGE_SIZE];
  }

  /** The row only when its page has been fetched in the current generation. */
  getFresh(index: number): T | undefined {
    const p = Math.floor(index / PAGE_SIZE);
    return this.pages.get(p)?.[index - p * PAGE_SIZE];
  }

  ensure(first: number, last: number): void {
    if (this.disposed) return;
    this.wanted = [Math.max(0, first), last];
    this.pump();
  }

  invalidate(): void {
    if (this.disposed) return;
    this.gen++;
    // Rows still waiting for their refetch from an earlier invalidation stay visible too.
    const stale = new Map(this.stale);
    for (const [p, rows] of this.pages) stale.set(p, rows);
    this.stale = stale.size > MAX_RESIDENT ? new Map(this.pages) : stale;
    this.pages.clear();
    this.inflight.clear();
    this.backoff.clear();
    this.clearRetry();
    this.pump();
  }

  patchWhere(test: (row: T) => boolean, change: (row: T) => T): void {
    let changed = false;
    for (const map of [this.pages, this.stale]) {
      for (const [p, rows] of map) {
        let copy: T[] | null = null;
        rows.forEach((row, i) => {
          if (!test(row)) return;
          copy ??= rows.slice();
          copy[i] = change(row);
        });
        if (copy) {
          map.set(p, copy);
          changed = true;
        }
      }
    }
    // patchWhere must not change the LRU order of `pages`; Map.set on an existing key keeps it.
    if (changed) this.notify();
  }

  dispose(): void {
    this.disposed = true;
    this.pages.clear();
    this.stale.clear();
    this.inflight.clear();
    this.backoff.clear();
    this.clearRetry();
    this.listeners.clear();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  private pump(): void {
    if (this.disposed) return;
    const [first, last] = this.wanted;
    if (last < first && this.total >= 0) return;
    const p0 = Math.floor(first / PAGE_SIZE);
    const p1 = Math.max(p0, Math.floor(Math.max(last, first) / PAGE_SIZE));
    const now = Date.now();
    for (let p = p0; p <= p1; p++) {
      if (this.inflight.size >= MAX_INFLIGHT) break;
      const rows = this.pages.get(p);
      if (rows) {
        this.pages.delete(p);
        this.pages.set(p, rows);
        continue;
      }
      if (this.inflight.has(p)) continue;
      if (this.total >= 0 && p * PAGE_SIZE >= this.total && p !== 0) continue;
      const b = this.backoff.get(p);
      if (b && b.due > now) {
        this.scheduleRetry(b.due - now);
        continue;
      }
      this.fetch(p);
    }
  }

  private fetch(p: number): void {
    const gen = this.gen;
    this.inflight.add(p);
    this.fetcher(p * PAGE_SIZE, PAGE_SIZE).then(
      (page) => {
        if (this.disposed || gen !== this.gen) return;
        this.inflight.delete(p);
        this.total = page.total;
        this.pages.delete(p);
        this.pages.set(p, page.items);
        this.stale.delete(p);
        this.backoff.delete(p);
        this.evict();
        this.lastError = null;
        this.notify();
        this.pump();
      },
      (e: unknown) => {
        if (this.disposed || gen !== this.gen) return;
        this.inflight.delete(p);
        this.lastError = e;
        const prev = this.backoff.get(p);
        const delay = prev ? Math.min(RETRY_MAX_MS, prev.delay * 2) : RETRY_FIRST_MS;
        this.backoff.set(p, { delay, due: Date.now() + delay });
        this.notify();
        this.pump();
      },
    );
  }

  private evict(): void {
    const [first, last] = this.wanted;
    const p0 = Math.floor(first / PAGE_SIZE);
    const p1 = Math.max(p0, Math.floor(Math.max(last, first) / PAGE_SIZE));
    // One pass in LRU order: pages inside the wanted range are kept even above the limit.
    for (const p of [...this.pages.keys()]) {
      if (this.pages.size <= MAX_RESIDENT) break;
      if (p >= p0 && p <= p1) continue;
      this.pages.delete(p);
    }
    if (this.stale.size > MAX_RESIDENT) this.stale.clear();
  }

  private scheduleRetry(ms: number): void {
    const due = Date.now() + ms;
    if (this.retryTimer !== null && this.retryDue <= due) return;
    this.clearRetry();
    this.retryDue = due;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.pump();
    }, ms);
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }
}
