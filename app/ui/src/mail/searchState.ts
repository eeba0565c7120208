// The search's state, and ending a search without going back, which opening a folder needs
// (the full search module, with restoring, is search.ts).
import { getBackend } from "../backend/holder";
import { createStore } from "../main/store";
import type { ListTarget } from "../main/stores";
import type { Sort } from "../backend/types";
import type { SearchScope } from "./sources";

/** Rows a search asks of the core's local part. */
export const SEARCH_LIMIT = 500;

export interface ParsedQuery {
  text: string;
  filters: { key: string; value: string }[];
  from?: string;
  has_attachments?: boolean;
  unread?: boolean;
  flagged?: boolean;
  date_from?: string;
  date_to?: string;
}

export interface SearchState {
  input: string;
  scope: SearchScope;
  active: boolean;
  parsed: ParsedQuery | null;
  localDone: boolean;
  serverDone: boolean;
  serverAsked: boolean;
  localTotal: number;
  /** The local part reached the request's limit: there may be more matches than listed. */
  localCut: boolean;
  started: number;
  firstBatchMs: number;
}

export const searchState = createStore<SearchState>({
  input: "",
  scope: "all",
  active: false,
  parsed: null,
  localDone: false,
  serverDone: false,
  serverAsked: false,
  localTotal: 0,
  localCut: false,
  started: 0,
  firstBatchMs: -1,
});

/** The page's search bookkeeping outside the store: timers and the request in flight. */
export const searchRun: {
  pending: ReturnType<typeof setTimeout> | null;
  requestId: number | null;
  remembered: { target: ListTarget | null; sort: Sort } | null;
  /** Local items the current search delivered. */
  localSeen: number;
} = { pending: null, requestId: null, remembered: null, localSeen: 0 };

export function stopPendingStart(): void {
  if (searchRun.pending !== null) clearTimeout(searchRun.pending);
  searchRun.pending = null;
}

export function cancelRunningSearch(): void {
  const id = searchRun.requestId;
  searchRun.requestId = null;
  if (id !== null) void getBackend().request_cancel(id).catch(() => undefined);
}

/** Stops the search and resets its state; returns whether one was active. */
export function endSearch(): boolean {
  stopPendingStart();
  cancelRunningSearch();
  const wasActive = searchState.get().active;
  searchState.set({ input: "", active: false, localDone: false, serverDone: false, parsed: null, localTotal: 0, localCut: false });
  return wasActive;
}
