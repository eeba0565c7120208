// The row sources of the message list: a folder or unified view paged from the core, or the
// results of a search held whole in memory.
import type { Backend } from "../backend/backend";
import type { MessageSummary, Page, Sort } from "../backend/types";
import { itemKey, type ListTarget } from "../main/stores";
import { PAGE_SIZE, PageCache } from "./pageCache";

export type SearchScope = "folder" | "account" | "all";

/** The rows wanted when a folder is opened, before the view has measured itself. */
export const FIRST_ROWS = 60;

export interface ListSource {
  readonly key: string;
  /** The row count, -1 until the first answer. */
  readonly total: number;
  readonly version: number;
  get(index: number): MessageSummary | undefined;
  ensure(first: number, last: number): void;
  subscribe(listener: () => void): () => void;
  patchWhere(test: (row: MessageSummary) => boolean, change: (row: MessageSummary) => MessageSummary): void;
  dispose(): void;
}

export function summaryKey(s: MessageSummary): string {
  return itemKey(s.account_id, s.id);
}

export function sourceKey(target: ListTarget, sort: Sort): string {
  const head = target.kind === "folder" ? `f:${target.account_id}:${target.folder_id}` : `u:${target.view}`;
  return `${head}:${sort.field}:${sort.dir}`;
}

function fetchListRows(backend: Backend, target: ListTarget, sort: Sort, offset: number, limit: number): Promise<Page<MessageSummary>> {
  return target.kind === "folder"
    ? backend.messages_page({ account_id: target.account_id, folder_id: target.folder_id, sort, offset, limit })
    : backend.unified_page({ view: target.view, sort, offset, limit });
}

/** Whether a folder://changed or mail://new payload concerns the rows of `target`. */
export function changesTarget(target: ListTarget, payload: unknown): boolean {
  const ev = payload as { account_id?: unknown; folder_id?: unknown } | null;
  if (typeof ev?.account_id !== "number" || typeof ev.folder_id !== "number") return false;
  return target.kind === "unified" || (target.account_id === ev.account_id && target.folder_id === ev.folder_id);
}

// The start target's first page, asked for with the start's data, before the list's own modules
// are loaded. The first source opened takes it when it is for the same list, or drops it. Until
// the list listens for changes itself, a change of that list drops the page before it is taken,
// and afterwards makes the source that took it ask again.
interface EarlyPage {
  key: string;
  page: Promise<Page<MessageSummary>> | null;
  taker: MessageListSource | null;
  offs: (() => void)[];
}
let early: EarlyPage | null = null;

/** Asks for the first page of `target` now, for the list's first source. */
export function askFirstPage(backend: Backend, target: ListTarget, sort: Sort): void {
  stopEarlyWatch();
  const e: EarlyPage = { key: sourceKey(target, sort), page: null, taker: null, offs: [] };
  const onChange = (payload: unknown) => {
    if (early !== e || !changesTarget(target, payload)) return;
    e.page = null;
    if (e.taker && !e.taker.cache.isDisposed) e.taker.cache.invalidate();
  };
  // The watch is registered before the request is sent, so that no change falls between them.
  e.offs = ["folder://changed", "mail://new"].map((name) => backend.listen(name, onChange));
  e.page = fetchListRows(backend, target, sort, 0, PAGE_SIZE);
  e.page.catch(() => undefined); // the source that takes it reports the failure
  early = e;
}

/** Ends the watch of the early page: the list listens for its changes itself from now on. */
export function stopEarlyWatch(): void {
  early?.offs.forEach((off) => off());
  early = null;
}

function takeEarlyPage(source: MessageListSource): Promise<Page<MessageSummary>> | null {
  if (!early || early.taker) return null;
  if (early.key !== source.key) {
    stopEarlyWatch();
    return null;
  }
  const page = early.page;
  early.page = null;
  early.taker = source;
  return page;
}

export class MessageListSource implements ListSource {
  readonly key: string;
  readonly cache: PageCache<MessageSummary>;

  constructor(
    readonly target: ListTarget,
    readonly sort: Sort,
    private readonly backend: Backend,
  ) {
    this.key = sourceKey(target, sort);
    let first = takeEarlyPage(this);
    this.cache = new PageCache((offset, limit) => {
      const page = first !== null && offset === 0 && limit === PAGE_SIZE ? first : null;
      first = null;
      return page ?? this.fetchRows(offset, limit);
    });
    this.cache.ensure(0, FIRST_ROWS - 1);
  }

  /** One request for rows in this source's order (pages, and the missing rows of a range). */
  fetchRows(offset: number, limit: number): Promise<Page<MessageSummary>> {
    return fetchListRows(this.backend, this.target, this.sort, offset, limit);
  }

  get total(): number {
    return this.cache.total;
  }
  get version(): number {
    return this.cache.version;
  }
  get(index: number): MessageSummary | undefined {
    return this.cache.get(index);
  }
  ensure(first: number, last: number): void {
    this.cache.ensure(first, last);
  }
  subscribe(listener: () => void): () => void {
    return this.cache.subscribe(listener);
  }
  patchWhere(test: (row: MessageSummary) => boolean, change: (row: MessageSummary) => MessageSummary): void {
    this.cache.patchWhere(test, change);
  }
  dispose(): void {
    this.cache.dispose();
  }
}

export class SearchResults implements ListSource {
  readonly key: string;
  readonly local: MessageSummary[] = [];
  readonly server: MessageSummary[] = [];
  readonly localKeys = new Set<string>();
  readonly serverKeys = new Set<string>();
  version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(input: string, scope: SearchScope) {
    this.key = `s:${input}:${scope}`;
  }

  get total(): number {
    return this.local.length + this.server.length;
  }
  get(index: number): MessageSummary | undefined {
    return index < this.local.length ? this.local[index] : this.server[index - this.local.length];
  }
  ensure(): void {}
  sourceOf(key: string): "local" | "server" {
    return this.serverKeys.has(key) ? "server" : "local";
  }

  /** Adds a batch's items: each message once, a local copy before a server one. */
  add(source: "local" | "server", items: readonly MessageSummary[]): void {
    for (const it of items) {
      const k = summaryKey(it);
      if (source === "local") {
        if (this.localKeys.has(k)) continue;
        this.localKeys.add(k);
        this.local.push(it);
        // Batches may interleave: a server row found locally later moves up among the local rows.
        if (this.serverKeys.delete(k)) this.server.splice(this.server.findIndex((s) => summaryKey(s) === k), 1);
      } else {
        if (this.localKeys.has(k) || this.serverKeys.has(k)) continue;
        this.serverKeys.add(k);
        this.server.push(it);
      }
    }
    this.notify();
  }

  patchWhere(test: (row: MessageSummary) => boolean, change: (row: MessageSummary) => MessageSummary): void {
    let changed = false;
    for (const list of [this.local, this.server]) {
      list.forEach((row, i) => {
        if (!test(row)) return;
        list[i] = change(row);
        changed = true;
      });
    }
    if (changed) this.notify();
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  dispose(): void {
    this.listeners.clear();
  }
  private notify(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }
}
