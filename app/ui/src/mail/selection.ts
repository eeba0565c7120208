// The message list's current source and selection: opening a target, sorting, refreshing on
// the core's events, and the selection operations of the pointer and the keyboard.
import { getBackend } from "../backend/holder";
import type { MessageSummary, Sort, SortField } from "../backend/types";
import { showError, showToast } from "../main/actions";
import { createStore } from "../main/store";
import { listCounts, listTarget, type ListTarget } from "../main/stores";
import { clearReader, openInReader, readerState } from "../reader/reader";
import { endSearch, searchState } from "./searchState";
import { MessageListSource, SearchResults, stopEarlyWatch, summaryKey, type ListSource } from "./sources";
import { formatCount } from "../main/numbers";

export const SELECTION_LIMIT = 10_000;

export interface SelectionState {
  source: ListSource | null;
  selected: ReadonlySet<string>;
  selRows: ReadonlyMap<string, MessageSummary>;
  focusIndex: number;
  anchorIndex: number;
}

const EMPTY_SET: ReadonlySet<string> = new Set();
const EMPTY_MAP: ReadonlyMap<string, MessageSummary> = new Map();

export const selectionState = createStore<SelectionState>({
  source: null,
  selected: EMPTY_SET,
  selRows: EMPTY_MAP,
  focusIndex: -1,
  anchorIndex: -1,
});

const DEFAULT_DIR: Record<SortField, Sort["dir"]> = {
  date: "desc",
  size: "desc",
  flag: "desc",
  importance: "desc",
  from: "asc",
  subject: "asc",
};

export function defaultSort(field: SortField): Sort {
  return { field, dir: DEFAULT_DIR[field] };
}

/** The sort after a click on a column header: the current column flips, another one starts at its default. */
export function columnClick(current: Sort, field: SortField): Sort {
  if (current.field === field) return { field, dir: current.dir === "asc" ? "desc" : "asc" };
  return defaultSort(field);
}

// Work that waits for the list: a keyboard move onto a row not yet loaded, and the selection
// after a removal. Any newer selection replaces both.
let pendingMove: { source: ListSource; index: number; unsubscribe: () => void } | null = null;
let pendingRemoval: (() => void) | null = null;
let selectionSeq = 0;
let countsUnsubscribe: (() => void) | null = null;

function cancelWaits(): void {
  pendingMove?.unsubscribe();
  pendingMove = null;
  pendingRemoval?.();
  pendingRemoval = null;
  selectionSeq++;
}

function publishCounts(): void {
  const { source, selected } = selectionState.get();
  listCounts.set({ total: source && source.total >= 0 ? source.total : null, selected: selected.size });
}

/** Replaces the list source; the old one is disposed. */
export function installSource(source: ListSource, keep?: { selected: ReadonlySet<string>; selRows: ReadonlyMap<string, MessageSummary> }): void {
  cancelWaits();
  const old = selectionState.get().source;
  countsUnsubscribe?.();
  selectionState.set({
    source,
    selected: keep?.selected ?? EMPTY_SET,
    selRows: keep?.selRows ?? EMPTY_MAP,
    focusIndex: -1,
    anchorIndex: -1,
  });
  if (old && old !== source) old.dispose();
  countsUnsubscribe = source.subscribe(publishCounts);
  publishCounts();
}

export function selectTarget(target: ListTarget, sort: Sort = listTarget.get().sort): void {
  if (searchState.get().active) endSearch();
  // The source first: the list's watch on the target then finds it already open.
  installSource(new MessageListSource(target, sort, getBackend()));
  listTarget.set({ target, sort });
  clearReader();
}

/** Opens the list target's source when the list shows something else (the start-up target). */
export function syncSourceWithTarget(): void {
  const { target, sort } = listTarget.get();
  const src = selectionState.get().source;
  if (!target || searchState.get().active) return;
  if (src instanceof MessageListSource && sameTarget(src.target, target)) return;
  selectTarget(target, sort);
}

export function sameTarget(a: ListTarget, b: ListTarget): boolean {
  if (a.kind === "unified") return b.kind === "unified" && a.view === b.view;
  return b.kind === "folder" && a.account_id === b.account_id && a.folder_id === b.folder_id;
}

export function setSort(sort: Sort): void {
  const { source, selected, selRows } = selectionState.get();
  if (source instanceof MessageListSource) installSource(new MessageListSource(source.target, sort, getBackend()), { selected, selRows });
  listTarget.set({ sort });
}

export function refreshListIfShowing(accountId: number, folderId: number): void {
  const src = selectionState.get().source;
  if (!(src instanceof MessageListSource)) return;
  const t = src.target;
  if (t.kind !== "unified" && (t.account_id !== accountId || t.folder_id !== folderId)) return;
  // The core sends folder://changed and mail://new for one change: they make one reload.
  if (refreshQueued.has(src)) return;
  refreshQueued.add(src);
  queueMicrotask(() => {
    refreshQueued.delete(src);
    src.cache.invalidate();
  });
}

const refreshQueued = new WeakSet<MessageListSource>();

/** Subscribes the list to the core's change events; answers the unsubscribe function. */
export function listenListEvents(): () => void {
  const backend = getBackend();
  const on = (p: unknown) => {
    const ev = p as { account_id?: unknown; folder_id?: unknown } | null;
    if (typeof ev?.account_id === "number" && typeof ev.folder_id === "number") refreshListIfShowing(ev.account_id, ev.folder_id);
  };
  const offs = ["folder://changed", "mail://new"].map((name) => backend.listen(name, on));
  // Registered after these, so that no change falls between the two watches.
  stopEarlyWatch();
  return () => offs.forEach((off) => off());
}

// Selection ----------------------------------------------------------------------------------

function openSingle(row: MessageSummary | undefined): void {
  if (row) openInReader(row);
  else clearReader();
}

export function selectRow(index: number): void {
  const { source } = selectionState.get();
  const row = source?.get(index);
  if (!row) return;
  cancelWaits();
  const k = summaryKey(row);
  selectionState.set({ selected: new Set([k]), selRows: new Map([[k, row]]), focusIndex: index, anchorIndex: index });
  publishCounts();
  openInReader(row);
}

export function toggleRow(index: number): void {
  const { source, selected, selRows } = selectionState.get();
  const row = source?.get(index);
  if (!row) return;
  cancelWaits();
  const k = summaryKey(row);
  const nextSel = new Set(selected);
  const nextRows = new Map(selRows);
  if (nextSel.delete(k)) nextRows.delete(k);
  else {
    nextSel.add(k);
    nextRows.set(k, row);
  }
  selectionState.set({ selected: nextSel, selRows: nextRows, focusIndex: index, anchorIndex: index });
  publishCounts();
  openSingle(nextSel.size === 1 ? nextRows.values().next().value : undefined);
}


export function limitMessage(limit = SELECTION_LIMIT): string {
  return `Selections are limited to ${formatCount(limit)} messages.`;
}

// The most rows one list request brings: the core answers at most this many per page.
export const RANGE_PAGE = 1_000;

/**
 * Fetches the rows `first`…`last` of a folder source, page by page, each page starting where
 * the last answer ended (an answer may hold fewer rows than asked for). Answers null when the
 * selection moved on meanwhile. Rows past the list's end (it shrank) are left out; a page
 * that brings nothing while the list says rows are there is a failure, not a shorter range.
 */
async function fetchRange(source: MessageListSource, first: number, last: number, current: () => boolean): Promise<Map<number, MessageSummary> | null> {
  const out = new Map<number, MessageSummary>();
  let offset = first;
  let end = last;
  while (offset <= end) {
    const page = await source.fetchRows(offset, Math.min(end - offset + 1, RANGE_PAGE));
    if (!current()) return null;
    end = Math.min(end, page.total - 1);
    if (offset > end) break;
    if (page.items.length === 0) throw { kind: "io", message: `Could not load the messages from ${formatCount(offset + 1)} on.` };
    page.items.forEach((r, i) => out.set(offset + i, r));
    offset += page.items.length;
  }
  return out;
}

/** Selects from the anchor to `index`; rows not loaded yet are fetched page by page. */
export async function selectRange(index: number): Promise<void> {
  const { source, anchorIndex } = selectionState.get();
  if (!source || source.total <= 0) return;
  const from = anchorIndex >= 0 ? anchorIndex : index;
  const lo = Math.min(from, index);
  const hi = Math.max(from, index);
  if (hi - lo + 1 > SELECTION_LIMIT) {
    showToast(limitMessage(), "error");
    return;
  }
  cancelWaits();
  const mine = selectionSeq;
  const current = () => selectionState.get().source === source && mine === selectionSeq;
  const rows: (MessageSummary | undefined)[] = [];
  let firstMissing = -1;
  let lastMissing = -1;
  for (let i = lo; i <= hi; i++) {
    const r = source.get(i);
    rows.push(r);
    if (!r) {
      if (firstMissing < 0) firstMissing = i;
      lastMissing = i;
    }
  }
  if (firstMissing >= 0 && source instanceof MessageListSource) {
    try {
      const fetched = await fetchRange(source, firstMissing, lastMissing, current);
      if (!fetched) return;
      for (const [i, r] of fetched) rows[i - lo] ??= r;
    } catch (e) {
      if (current()) showError(e);
      return;
    }
  }
  const selected = new Set<string>();
  const selRows = new Map<string, MessageSummary>();
  for (const r of rows) {
    if (!r) continue;
    const k = summaryKey(r);
    selected.add(k);
    selRows.set(k, r);
  }
  selectionState.set({ selected, selRows, focusIndex: index });
  publishCounts();
  openSingle(selected.size === 1 ? selRows.values().next().value : undefined);
}

export function selectAll(): Promise<void> {
  const { source } = selectionState.get();
  if (!source || source.total <= 0) return Promise.resolve();
  selectionState.set({ anchorIndex: 0 });
  const over = source.total > SELECTION_LIMIT;
  return selectRange(Math.min(source.total, SELECTION_LIMIT) - 1).then(() => {
    if (over && selectionState.get().selected.size === SELECTION_LIMIT) showToast(limitMessage());
  });
}

/**
 * Moves the focus to `index` and selects that row alone; a row whose page is not loaded yet
 * is fetched first and selected when it lands, unless another move came meanwhile.
 */
export function goToRow(index: number): void {
  const { source } = selectionState.get();
  if (!source) return;
  if (source.get(index)) {
    selectRow(index);
    return;
  }
  cancelWaits();
  selectionState.set({ focusIndex: index });
  const unsubscribe = source.subscribe(() => {
    if (pendingMove?.source !== source || selectionState.get().source !== source) return;
    const i = pendingMove.index;
    if (!source.get(i)) return;
    pendingMove.unsubscribe();
    pendingMove = null;
    selectRow(i);
  });
  pendingMove = { source, index, unsubscribe };
  source.ensure(index - 30, index + 30);
}

export function moveFocus(distance: number, extend: boolean): void {
  const { source, focusIndex } = selectionState.get();
  if (!source || source.total <= 0) return;
  const target = Math.max(0, Math.min(source.total - 1, (focusIndex >= 0 ? focusIndex : -1) + distance));
  if (extend) void selectRange(target);
  else goToRow(target);
}

export function patchRows(keys: ReadonlySet<string>, change: (row: MessageSummary) => MessageSummary): void {
  const { source, selRows } = selectionState.get();
  const test = (r: MessageSummary) => keys.has(summaryKey(r));
  source?.patchWhere(test, change);
  let nextRows: Map<string, MessageSummary> | null = null;
  for (const [k, r] of selRows) {
    if (!keys.has(k)) continue;
    nextRows ??= new Map(selRows);
    nextRows.set(k, change(r));
  }
  if (nextRows) selectionState.set({ selRows: nextRows });
  const msg = readerState.get().msg;
  if (msg && test(msg.summary)) readerState.set({ msg: { ...msg, summary: change(msg.summary) } });
}

/** After a removal: clears the selection and, once the list has reloaded, selects the row in the focused row's place. */
export function selectNextAfterRemoval(): void {
  const { source, focusIndex, selected: removed } = selectionState.get();
  cancelWaits();
  clearReader();
  selectionState.set({ selected: EMPTY_SET, selRows: EMPTY_MAP });
  publishCounts();
  if (!source || focusIndex < 0) return;
  const fresh = source instanceof MessageListSource ? (i: number) => source.cache.getFresh(i) : (i: number) => source.get(i);
  const busy = () => source instanceof MessageListSource && source.cache.inflight.size > 0;
  let unsubscribe: () => void = () => undefined;
  const done = () => {
    unsubscribe();
    if (pendingRemoval === done) pendingRemoval = null;
  };
  unsubscribe = source.subscribe(() => {
    if (selectionState.get().source !== source) return done();
    const i = Math.min(focusIndex, source.total - 1);
    // Stale rows of the old generation are not taken for the new row in the place, nor is a
    // removed row still there because the list has not heard of the removal yet.
    const row = i >= 0 ? fresh(i) : undefined;
    if (row && removed.has(summaryKey(row))) return;
    if (row) {
      done();
      selectRow(i);
    } else if (!busy()) done();
  });
  pendingRemoval = done;
}

export function isSearchSource(s: ListSource | null): s is SearchResults {
  return s instanceof SearchResults;
}
