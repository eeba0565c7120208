// The reading pane's state and the opening of a message: only the last open counts, the one
// before it is cancelled in the core, and an unread message is marked read once it has stayed
// open for a while.
import { getBackend, nextRequestId } from "../backend/holder";
import { toAppError } from "../backend/errors";
import type { MessageContent, MessageSummary } from "../backend/types";
import { showError } from "../main/actions";
import { createStore } from "../main/store";
import { settingsState } from "../main/stores";

export interface ReaderState {
  /** Item key of the message shown or being loaded. */
  key: string | null;
  msg: MessageContent | null;
  loading: boolean;
  error: string | null;
}

export const EMPTY_READER: ReaderState = { key: null, msg: null, loading: false, error: null };
export const readerState = createStore<ReaderState>({ ...EMPTY_READER });

/** Selections that move faster than this start no request for the rows passed over. */
export const OPEN_DELAY_MS = 25;
export const MARK_READ_MS = 600;
/** How often a message whose body waits for the server is opened again while it is shown. */
export const PENDING_RETRY_MS = 20_000;
export const PERF_KEEP = 500;

export interface OpenOptions {
  /** Skips the reading-pane setting and the delay (a message window, a reload). */
  immediate?: boolean;
  /** False leaves the message unread. */
  markRead?: boolean;
}

export interface OpenTimings {
  lastOpenMs: number;
  opens: number[];
}

declare global {
  interface Window {
    __morvanePerf?: OpenTimings;
  }
}

function perf(): OpenTimings | null {
  if (typeof window === "undefined") return null;
  return (window.__morvanePerf ??= { lastOpenMs: -1, opens: [] });
}

function recordOpen(ms: number): void {
  const p = perf();
  if (!p) return;
  p.lastOpenMs = ms;
  p.opens.push(ms);
  if (p.opens.length > PERF_KEEP) p.opens.splice(0, p.opens.length - PERF_KEEP);
}

// The page's pending work: the request in flight (sent, or waiting for its timer), the timer
// that sends it and the timer that marks the message read.
let seq = 0;
let inFlight: number | null = null;
let openTimer: ReturnType<typeof setTimeout> | null = null;
let readTimer: ReturnType<typeof setTimeout> | null = null;
let stopRetry: (() => void) | null = null;

/** How the message is marked read; the mail commands replace it with their flag change. */
export let markMessageRead = (s: MessageSummary): Promise<unknown> =>
  getBackend().messages_set_flags({ account_id: s.account_id, ids: [s.id], read: true, flagged: null });

export function setMarkMessageRead(fn: (s: MessageSummary) => Promise<unknown>): void {
  markMessageRead = fn;
}

function stopPending(): void {
  if (inFlight != null) {
    const id = inFlight;
    inFlight = null;
    void getBackend()
      .request_cancel(id)
      .catch(() => undefined);
  }
  if (openTimer != null) clearTimeout(openTimer);
  if (readTimer != null) clearTimeout(readTimer);
  openTimer = readTimer = null;
  stopRetry?.();
  stopRetry = null;
}

/**
 * A message shown without its body (the server was out of reach) is opened again when its
 * account is back in touch with the server, or after a while, until the body comes.
 */
function retryWhenReachable(msg: MessageContent, mine: number): void {
  const backend = getBackend();
  const again = () => {
    if (mine === seq) reopenInReader(msg);
  };
  const timer = setTimeout(again, PENDING_RETRY_MS);
  const off = backend.listen("account://state", (p) => {
    const ev = p as { account_id?: unknown; state?: unknown } | null;
    if (ev?.account_id === msg.summary.account_id && (ev.state === "pushing" || ev.state === "idle")) again();
  });
  stopRetry = () => {
    clearTimeout(timer);
    off();
  };
}

function now(): number {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}

/** Shows a message in the reading pane (and in a message window, with `immediate`). */
export function openInReader(summary: MessageSummary, options: OpenOptions = {}): void {
  stopPending();
  const mine = ++seq;
  const key = summary.key;
  if (!options.immediate && settingsState.get().settings?.reading_pane === "off") {
    readerState.set({ key, msg: null, loading: false, error: null });
    return;
  }
  const requestId = nextRequestId();
  const started = now();
  readerState.set((s) => ({ key, msg: s.key === key ? s.msg : null, loading: true, error: null }));

  const send = () => {
    openTimer = null;
    if (mine !== seq) return;
    inFlight = requestId;
    getBackend()
      .message_get(summary.account_id, summary.id, requestId)
      .then(
        (msg) => {
          if (mine !== seq) return;
          inFlight = null;
          readerState.set({ key, msg, loading: false, error: null });
          recordOpen(now() - started);
          if (msg.body_pending) retryWhenReachable(msg, mine);
          if (!msg.summary.read && options.markRead !== false) {
            readTimer = setTimeout(() => {
              readTimer = null;
              if (mine !== seq) return;
              markMessageRead(msg.summary).then(
                () => {
                  if (mine !== seq) return;
                  const cur = readerState.get();
                  if (cur.key === key && cur.msg === msg)
                    readerState.set({ msg: { ...msg, summary: { ...msg.summary, read: true } } });
                },
                showError,
              );
            }, MARK_READ_MS);
          }
        },
        (e: unknown) => {
          if (mine !== seq) return;
          inFlight = null;
          const err = toAppError(e);
          if (err.kind === "cancelled") return;
          readerState.set({ loading: false, error: err.message });
        },
      );
  };
  if (options.immediate) send();
  else openTimer = setTimeout(send, OPEN_DELAY_MS);
}

/** Empties the pane and cancels its pending work. */
export function clearReader(): void {
  stopPending();
  seq++;
  readerState.set({ ...EMPTY_READER });
}

/** Opens the shown message again at once (after a remote-content change, a meeting response). */
export function reopenInReader(msg: MessageContent): void {
  openInReader(msg.summary, { immediate: true, markRead: false });
}

// ---- remote content --------------------------------------------------------------------------

export type RemoteScope = "sender" | "domain";

/** The domain part of an address, or null when it has none. */
export function addressDomain(email: string): string | null {
  const at = email.lastIndexOf("@");
  const domain = at >= 0 ? email.slice(at + 1).trim() : "";
  return domain ? domain : null;
}

/** Allows remote content from the sender (or the sender's domain), then shows the message again. */
export async function allowRemoteContent(msg: MessageContent, scope: RemoteScope): Promise<void> {
  const email = msg.summary.from.email;
  const domain = addressDomain(email);
  if (scope === "domain" && !domain) return;
  const sender = scope === "sender" ? email : `@${domain}`;
  try {
    await getBackend().remote_content_allow(msg.summary.account_id, { sender, allow: true });
  } catch (e) {
    showError(toAppError(e));
    return;
  }
  reopenInReader(msg);
}
