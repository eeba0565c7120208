// The calendar's range cache: one list of events per calendar and range, keyed by a
// generation that a change raises, with the neighbouring periods fetched a little later.
import type { PimEvent } from "../../pim/types";

export const CACHE_ENTRIES = 48;
export const PREFETCH_MS = 150;

export interface Range {
  start: string;
  end: string;
}

export interface RangeCacheDeps {
  fetch: (folderKey: string, start: string, end: string) => Promise<PimEvent[]>;
  onChange: () => void;
}

interface Entry {
  events: PimEvent[];
  used: number;
}

export function createRangeCache(deps: RangeCacheDeps) {
  const entries = new Map<string, Entry>();
  const inFlight = new Set<string>();
  const errors: Record<string, string> = {};
  const loading = new Set<string>();
  const lastShown = new Map<string, { range: string; events: PimEvent[] }>();
  let version = 0;
  let generation = 0;
  let calendars: string[] = [];
  let visible: Range = { start: "", end: "" };
  let neighbours: Range[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  // Use order stands for the time of last use: the entry used longest ago leaves first.
  let tick = 0;

  const keyOf = (folder: string, r: Range) => `${generation}|${folder}|${r.start}|${r.end}`;
  const bump = () => {
    version++;
    deps.onChange();
  };

  function load(folder: string, r: Range, foreground: boolean): void {
    const key = keyOf(folder, r);
    const hit = entries.get(key);
    if (hit) {
      hit.used = ++tick;
      return;
    }
    if (inFlight.has(key)) return;
    inFlight.add(key);
    if (foreground) {
      loading.add(folder);
    }
    deps.fetch(folder, r.start, r.end).then(
      (events) => {
        if (disposed) return;
        entries.set(key, { events, used: ++tick });
        while (entries.size > CACHE_ENTRIES) {
          let oldest: string | null = null;
          let at = Infinity;
          for (const [k, e] of entries)
            if (e.used < at) {
              at = e.used;
              oldest = k;
            }
          if (oldest === null) break;
          entries.delete(oldest);
        }
        if (foreground) delete errors[folder];
        settle();
      },
      (e: unknown) => {
        if (disposed) return;
        if (foreground) errors[folder] = (e as { message?: string })?.message ?? String(e);
        settle();
      },
    );
    function settle() {
      inFlight.delete(key);
      if (foreground && ![...inFlight].some((k) => k.startsWith(`${generation}|${folder}|${visible.start}|`))) loading.delete(folder);
      bump();
    }
  }

  function run(): void {
    if (disposed) return;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    for (const c of calendars) load(c, visible, true);
    if (neighbours.length) {
      timer = setTimeout(() => {
        timer = null;
        for (const r of neighbours) for (const c of calendars) load(c, r, false);
      }, PREFETCH_MS);
    }
  }

  return {
    /** The calendars shown, the visible range and the ranges to fetch in the background. */
    show(nextCalendars: readonly string[], nextVisible: Range, nextNeighbours: readonly Range[] = []): void {
      calendars = [...nextCalendars];
      visible = { ...nextVisible };
      neighbours = nextNeighbours.map((r) => ({ ...r }));
      run();
    },
    /** Everything loads anew under a new generation; what is shown stays until it lands. */
    refresh(): void {
      generation++;
      run();
      bump();
    },
    folderChanged(folderKey: string): void {
      if (calendars.includes(folderKey)) this.refresh();
    },
    /** The per-calendar lists to show for these calendars over this range, in calendar order. */
    lists(shownCalendars: readonly string[] = calendars, r: Range = visible): PimEvent[][] {
      const range = `${r.start}|${r.end}`;
      const out: PimEvent[][] = [];
      for (const c of shownCalendars) {
        const hit = entries.get(keyOf(c, r));
        if (hit) {
          lastShown.set(c, { range, events: hit.events });
          out.push(hit.events);
        } else {
          const last = lastShown.get(c);
          if (last && last.range === range) out.push(last.events);
        }
      }
      return out;
    },
    settled(shownCalendars: readonly string[] = calendars, r: Range = visible): boolean {
      return shownCalendars.every((c) => entries.has(keyOf(c, r)));
    },
    isLoading: () => loading.size > 0,
    errors: () => ({ ...errors }),
    get version() {
      return version;
    },
    get generation() {
      return generation;
    },
    size: () => entries.size,
    has: (folder: string, r: Range, gen = generation) => entries.has(`${gen}|${folder}|${r.start}|${r.end}`),
    dispose(): void {
      disposed = true;
      if (timer !== null) clearTimeout(timer);
      entries.clear();
      lastShown.clear();
      inFlight.clear();
    },
  };
}

export type RangeCache = ReturnType<typeof createRangeCache>;
