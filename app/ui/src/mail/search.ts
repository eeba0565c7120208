// Search as the user types: the query's filter words, the request to the core, the result
// batches and going back to the folder shown before.
import { getBackend, nextRequestId } from "../backend/holder";
import type { MessageSummary, SearchBatch, SearchQuery } from "../backend/types";
import { showError } from "../main/actions";
import { findFolder, listTarget, type ListTarget } from "../main/stores";
import { clearReader } from "../reader/reader";
import { installSource, selectionState, selectTarget } from "./selection";
import {
  cancelRunningSearch,
  endSearch,
  SEARCH_LIMIT,
  searchRun,
  searchState,
  stopPendingStart,
  type ParsedQuery,
  type SearchState,
} from "./searchState";
import { SearchResults, type SearchScope } from "./sources";

export type { ParsedQuery } from "./searchState";
export { SEARCH_LIMIT } from "./searchState";

export const SEARCH_DEBOUNCE_MS = 90;
export const SERVER_MIN_CHARS = 3;

const TOKEN = /(\w+):(?:"([^"]*)"|(\S+))|"([^"]*)"|(\S+)/g;
const DATE = /^(\d{4})(?:-(\d{1,2})(?:-(\d{1,2}))?)?$/;

/** Local start and end (the last millisecond) of a year, month or day; null when it is no date. */
export function parseDateRange(text: string): { start: number; end: number } | null {
  const m = DATE.exec(text);
  if (!m) return null;
  const y = Number(m[1]);
  const mo = m[2] === undefined ? 1 : Number(m[2]);
  const d = m[3] === undefined ? 1 : Number(m[3]);
  const at = (yy: number, mm: number, dd: number) => {
    const t = new Date(2000, 0, 1, 0, 0, 0, 0);
    t.setFullYear(yy, mm - 1, dd);
    return t;
  };
  const start = at(y, mo, d);
  if (start.getFullYear() !== y || start.getMonth() !== mo - 1 || start.getDate() !== d) return null;
  const next = m[3] !== undefined ? at(y, mo, d + 1) : m[2] !== undefined ? at(y, mo + 1, 1) : at(y + 1, 1, 1);
  return { start: start.getTime(), end: next.getTime() - 1 };
}

function quoted(phrase: string): string {
  const inner = phrase.trim();
  return inner === "" ? "" : `"${inner}"`;
}

export function parseQuery(input: string): ParsedQuery {
  const parsed: ParsedQuery = { text: "", filters: [] };
  const text: string[] = [];
  for (const m of input.matchAll(TOKEN)) {
    const [whole, rawKey, quotedValue, plainValue, phrase, word] = m;
    if (rawKey === undefined) {
      // A phrase keeps its quotes: the core then matches it as one run of words.
      text.push(phrase !== undefined ? quoted(phrase) : word);
      continue;
    }
    const key = rawKey.toLowerCase();
    const value = quotedValue ?? plainValue;
    const lower = value.toLowerCase();
    let known = true;
    if (key === "from") parsed.from = value;
    else if (key === "has" && (lower === "attachment" || lower === "attachments")) parsed.has_attachments = true;
    else if (key === "is" && lower === "unread") parsed.unread = true;
    else if (key === "is" && lower === "flagged") parsed.flagged = true;
    else if (key === "after" || key === "before" || key === "date") {
      const r = parseDateRange(value);
      if (!r) known = false;
      else if (key === "after") parsed.date_from = new Date(r.start).toISOString();
      else if (key === "before") parsed.date_to = new Date(r.start - 1).toISOString();
      else {
        parsed.date_from = new Date(r.start).toISOString();
        parsed.date_to = new Date(r.end).toISOString();
      }
    } else if (key === "subject") {
      text.push(quotedValue !== undefined ? quoted(quotedValue) : value);
      continue;
    } else known = false;
    if (known) parsed.filters.push({ key, value });
    else text.push(whole);
  }
  parsed.text = text.filter((t) => t !== "").join(" ").trim();
  return parsed;
}

export function isEmptyQuery(q: ParsedQuery): boolean {
  return q.text === "" && q.filters.length === 0;
}

/** Where a search looks, from the scope and the list target. */
export function resolveScope(
  scope: SearchScope,
  target: ListTarget | null,
  isLocalFolder: (accountId: number, folderId: number) => boolean = defaultIsLocal,
): { account_id: number | null; folder_id: number | null } {
  if (target?.kind === "folder") {
    if (scope === "folder") return { account_id: target.account_id, folder_id: target.folder_id };
    if (scope === "account" && target.account_id !== 0 && !isLocalFolder(target.account_id, target.folder_id))
      return { account_id: target.account_id, folder_id: null };
  }
  return { account_id: null, folder_id: null };
}

function defaultIsLocal(accountId: number, folderId: number): boolean {
  return findFolder(accountId, folderId)?.local === true;
}

export function buildSearchQuery(
  parsed: ParsedQuery,
  requestId: number,
  scope: SearchScope,
  target: ListTarget | null = listTarget.get().target,
): SearchQuery {
  const where = resolveScope(scope, target);
  const ms = (iso: string | undefined) => (iso === undefined ? null : Date.parse(iso));
  // The state filters travel in the text in the core's own words: the core applies them to the
  // whole store, so results and folder counts agree (a filter applied here to the first rows the
  // core sent would see only those).
  const states = [parsed.unread ? "is:unread" : "", parsed.flagged ? "is:flagged" : ""];
  return {
    request_id: requestId,
    // Sent as typed: the core quotes the words for its full-text engine.
    text: [parsed.text, ...states].filter((t) => t !== "").join(" "),
    account_id: where.account_id,
    folder_id: where.account_id === null ? null : where.folder_id,
    from: parsed.from ?? null,
    date_from: ms(parsed.date_from),
    date_to: ms(parsed.date_to),
    has_attachments: parsed.has_attachments ? true : null,
    offset: 0,
    limit: SEARCH_LIMIT,
    // The server is asked about the free text alone.
    server: [...parsed.text].length >= SERVER_MIN_CHARS,
  };
}

export function setSearchInput(text: string): void {
  searchState.set({ input: text });
  stopPendingStart();
  cancelRunningSearch();
  searchRun.pending = setTimeout(() => {
    searchRun.pending = null;
    startSearch();
  }, SEARCH_DEBOUNCE_MS);
}

export function setSearchScope(scope: SearchScope): void {
  searchState.set({ scope });
  if (searchState.get().active) startSearch();
}

export function startSearch(): void {
  const { input, scope, active } = searchState.get();
  const parsed = parseQuery(input);
  if (isEmptyQuery(parsed)) {
    clearSearch(true);
    return;
  }
  stopPendingStart();
  cancelRunningSearch();
  if (!active) searchRun.remembered = { ...listTarget.get() };
  installSource(new SearchResults(input, scope));
  clearReader();
  const id = nextRequestId();
  const query = buildSearchQuery(parsed, id, scope);
  searchRun.requestId = id;
  searchRun.localSeen = 0;
  searchState.set({
    active: true,
    parsed,
    localDone: false,
    serverDone: !query.server,
    serverAsked: query.server === true,
    localTotal: 0,
    localCut: false,
    started: Date.now(),
    firstBatchMs: -1,
  });
  getBackend()
    .search(query)
    .catch((e: unknown) => {
      if (searchRun.requestId === id) showError(e);
    });
}

export function clearSearch(restore = true): void {
  const wasActive = endSearch();
  const remembered = searchRun.remembered;
  searchRun.remembered = null;
  if (!restore || !wasActive) return;
  const cur = listTarget.get();
  const target = remembered?.target ?? cur.target;
  if (target) selectTarget(target, remembered?.sort ?? cur.sort);
}

let batchesOff: (() => void) | null = null;

export function listenSearchBatches(): () => void {
  batchesOff?.();
  const off = getBackend().listen("search://batch", (p) => onBatch(p as SearchBatch));
  batchesOff = off;
  return () => {
    off();
    if (batchesOff === off) batchesOff = null;
  };
}

export function onBatch(batch: SearchBatch): void {
  const results = selectionState.get().source;
  if (batch.request_id !== searchRun.requestId || !(results instanceof SearchResults)) return;
  const { localDone, firstBatchMs, started } = searchState.get();
  const items: MessageSummary[] = batch.items ?? [];
  results.add(batch.source, items);
  const patch: Partial<SearchState> = { localTotal: results.local.length };
  if (batch.source === "local") {
    // The core stops at the limit: say so rather than let the count pass for all there is.
    searchRun.localSeen += items.length;
    if (searchRun.localSeen >= SEARCH_LIMIT) patch.localCut = true;
    patch.localDone = localDone || batch.done;
    if (firstBatchMs < 0 && items.length > 0) patch.firstBatchMs = Date.now() - started;
  } else patch.localDone = true;
  if (batch.done) {
    patch.localDone = true;
    patch.serverDone = true;
  }
  searchState.set(patch);
}
