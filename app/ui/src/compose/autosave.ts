// The save scheduler behind a message being written: every change reaches the core at most
// maxWaitMs after it was made while no save is under way, one save at a time, and failed saves
// are retried with a doubling delay. Runs on the page's script thread.
import { errorText } from "../platform";

export type SaveState = "clean" | "dirty" | "saving" | "saved" | "error";

export interface SaveStatus {
  state: SaveState;
  savedAt: number | null;
  error: string | null;
}

export interface TimerSource {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const globalTimers: TimerSource = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface AutosaveOptions {
  debounceMs?: number;
  maxWaitMs?: number;
  retryMs?: number;
  maxRetryMs?: number;
  timers?: TimerSource;
}

type TimerName = "debounce" | "maxWait" | "retry";

export class Autosave {
  private generation = 0;
  private stored = 0;
  private saving: Promise<void> | null = null;
  private disposed = false;
  private readonly handles: Partial<Record<TimerName, unknown>> = {};
  private retryDelay: number;
  private current: SaveStatus = { state: "clean", savedAt: null, error: null };
  private readonly listeners = new Set<(s: SaveStatus) => void>();
  private readonly debounceMs: number;
  private readonly maxWaitMs: number;
  private readonly retryMs: number;
  private readonly maxRetryMs: number;
  private readonly timers: TimerSource;

  /** `save` stores the current content and resolves to the time the core gave it. */
  constructor(
    private readonly save: () => Promise<number>,
    options: AutosaveOptions = {},
  ) {
    this.debounceMs = options.debounceMs ?? 1000;
    this.maxWaitMs = options.maxWaitMs ?? 800;
    this.retryMs = options.retryMs ?? 1000;
    this.maxRetryMs = options.maxRetryMs ?? 30000;
    this.timers = options.timers ?? globalTimers;
    this.retryDelay = this.retryMs;
  }

  get dirty(): boolean {
    return this.generation !== this.stored;
  }

  get status(): SaveStatus {
    return this.current;
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  markDirty(): void {
    if (this.disposed) return;
    const wasClean = !this.dirty;
    this.generation++;
    this.stop("debounce");
    this.start("debounce", this.debounceMs);
    if (this.handles.maxWait === undefined) this.start("maxWait", this.maxWaitMs);
    if (wasClean && this.current.state !== "saving" && this.current.state !== "error") {
      this.setStatus({ ...this.current, state: "dirty" });
    }
  }

  touch(): void {
    this.markDirty();
  }

  markSaved(time: number): void {
    this.stored = this.generation;
    this.setStatus({ state: "saved", savedAt: time, error: null });
  }

  /** Starts a save now, or joins the one under way; never rejects (the status tells). */
  run(): Promise<void> {
    if (this.saving) return this.saving;
    if (!this.dirty) return Promise.resolve();
    this.stop("debounce");
    this.stop("maxWait");
    this.stop("retry");
    const target = this.generation;
    this.setStatus({ ...this.current, state: "saving" });
    const saving = (async () => {
      try {
        const time = await this.save();
        this.stored = Math.max(this.stored, target);
        this.retryDelay = this.retryMs;
        this.setStatus({ state: this.dirty ? "dirty" : "saved", savedAt: time, error: null });
      } catch (e) {
        this.setStatus({ ...this.current, state: "error", error: errorText(e) });
        if (!this.disposed) {
          this.start("retry", this.retryDelay);
          this.retryDelay = Math.min(this.retryDelay * 2, this.maxRetryMs);
        }
      } finally {
        this.saving = null;
        const idle = this.handles.debounce === undefined && this.handles.maxWait === undefined && this.handles.retry === undefined;
        if (this.dirty && !this.disposed && idle) this.start("maxWait", this.maxWaitMs);
      }
    })();
    this.saving = saving;
    return saving;
  }

  /** Completes the saving of every change made so far; fails when the content cannot be stored. */
  async flush(): Promise<void> {
    if (this.saving) await this.saving;
    if (this.dirty) await this.run();
    this.failIfUnsaved();
    if (this.dirty) {
      await this.run();
      this.failIfUnsaved();
    }
  }

  private failIfUnsaved(): void {
    if (this.dirty && this.current.state === "error") throw new Error(this.current.error ?? "save failed");
  }

  onStatus(listener: (s: SaveStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Stops the timers and drops the listeners; a save under way still completes. */
  dispose(): void {
    this.disposed = true;
    this.stop("debounce");
    this.stop("maxWait");
    this.stop("retry");
    this.listeners.clear();
  }

  private start(name: TimerName, ms: number): void {
    this.handles[name] = this.timers.setTimeout(() => {
      delete this.handles[name];
      void this.run();
    }, ms);
  }

  private stop(name: TimerName): void {
    const h = this.handles[name];
    if (h === undefined) return;
    this.timers.clearTimeout(h);
    delete this.handles[name];
  }

  private setStatus(next: SaveStatus): void {
    const cur = this.current;
    if (cur.state === next.state && cur.savedAt === next.savedAt && cur.error === next.error) return;
    this.current = next;
    for (const l of [...this.listeners]) l(next);
  }
}
