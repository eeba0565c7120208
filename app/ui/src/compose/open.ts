// Where a message being written is shown: its own desktop window inside the shell (the page
// compose.html, its options in the address fragment), or a tab of the main page's tab host in a
// plain browser. Also reopens, at start, the drafts still open when the program last ended.
import { bringForward, createWindow, hasBridge, windowLabels, type WindowOptions } from "../platform";
import { composeBackend } from "../backend/holder";
import { isBlankWithoutSignature } from "./reply";
import type { ComposeOptions, Draft, DraftWindow } from "./types";

export const COMPOSE_TITLE = "New message";
export const DEFAULT_COMPOSE_SIZE = { width: 900, height: 720 } as const;
export const MIN_COMPOSE_SIZE = { width: 560, height: 420 } as const;
export const NO_TAB_HOST = "No compose host: call setComposeTabHost() first";

/** What openCompose needs of the in-page tab host. */
export interface ComposeTabOpener {
  open(options: ComposeOptions): unknown;
}

/** How the restore opens a draft: openCompose, or straight in a tab host being started. */
type ComposeOpener = (options: ComposeOptions, geometry?: DraftWindow | null) => Promise<void>;

/** "compose.html#" and the options as JSON, percent-encoded. */
export function composeUrl(options: ComposeOptions): string {
  return "compose.html#" + encodeURIComponent(JSON.stringify(options));
}

/** The options of a compose page's fragment; anything unreadable opens a new blank message. */
export function parseComposeHash(hash: string): ComposeOptions {
  try {
    const value: unknown = JSON.parse(decodeURIComponent(hash.startsWith("#") ? hash.slice(1) : hash));
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as ComposeOptions) : {};
  } catch {
    return {};
  }
}

let tabHost: ComposeTabOpener | null = null;
// Opens asked for while the page's tab host is still being made (its editor loads on demand).
let hostWaiters: { resolve: (h: ComposeTabOpener) => void; reject: (e: Error) => void }[] | null = null;

/** Says a tab host is on its way: until it is set, or null is set, openCompose waits for it. */
export function expectComposeTabHost(): void {
  if (!tabHost && !hostWaiters) hostWaiters = [];
}

// Counts the hosts set, so that a host whose restore ends after it was replaced is not put back.
let hostGeneration = 0;

function installTabHost(host: ComposeTabOpener | null): void {
  tabHost = host;
  const waiting = hostWaiters;
  hostWaiters = null;
  for (const w of waiting ?? []) {
    if (host) w.resolve(host);
    else w.reject(new Error(NO_TAB_HOST));
  }
}

export function setComposeTabHost(host: ComposeTabOpener | null): void {
  hostGeneration++;
  installTabHost(host);
}

/**
 * Makes `host` the page's tab host once the drafts still open at the last exit are reopened in
 * it. Opens asked for meanwhile wait until then: a compose of this page, saved while the restore
 * lists the open drafts, would be taken for one of them (reopened twice, or closed as blank).
 * Resolves to the number reopened.
 */
export async function startComposeTabHost(host: ComposeTabOpener): Promise<number> {
  const generation = ++hostGeneration;
  expectComposeTabHost();
  try {
    return await restoreComposeWindowsOnce(async (options) => void (await host.open(options)));
  } finally {
    if (generation === hostGeneration) installTabHost(host);
  }
}

function composeTabHost(): Promise<ComposeTabOpener> {
  if (tabHost) return Promise.resolve(tabHost);
  const waiting = hostWaiters;
  if (!waiting) return Promise.reject(new Error(NO_TAB_HOST));
  return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
}

/** A saved draft's window: one per draft, so that opening the draft again finds it. */
export function draftWindowLabel(accountId: number | null | undefined, draftId: number): string {
  return `compose-draft-${accountId ?? 0}-${draftId}`;
}

const draftOpens = new Map<string, Promise<void>>();

/** Opens a saved draft's window, or brings it forward when the draft is open already. */
function openDraftWindow(options: ComposeOptions & { draftId: number }, geometry?: DraftWindow | null): Promise<void> {
  const label = draftWindowLabel(options.accountId, options.draftId);
  const cur = draftOpens.get(label);
  if (cur) return cur;
  const p = (async () => {
    if ((await windowLabels()).includes(label)) return bringForward(label);
    await createWindow(label, composeWindowOptions(options, geometry));
  })().finally(() => draftOpens.delete(label));
  draftOpens.set(label, p);
  return p;
}

/** The window a compose opens in: the stored size and place, else the default size, centred. */
export function composeWindowOptions(options: ComposeOptions, geometry?: DraftWindow | null): WindowOptions {
  const w: WindowOptions = {
    url: composeUrl(options),
    title: COMPOSE_TITLE,
    width: geometry ? Math.round(geometry.width) : DEFAULT_COMPOSE_SIZE.width,
    height: geometry ? Math.round(geometry.height) : DEFAULT_COMPOSE_SIZE.height,
    minWidth: MIN_COMPOSE_SIZE.width,
    minHeight: MIN_COMPOSE_SIZE.height,
    maximized: geometry?.maximized ?? false,
    dragDropEnabled: true,
  };
  // A position is used only whole: a shell that reports none (Wayland) stores none, and such a
  // window comes back centred.
  if (geometry && geometry.x != null && geometry.y != null) {
    w.x = Math.round(geometry.x);
    w.y = Math.round(geometry.y);
  } else {
    w.center = true;
  }
  return w;
}

/** Opens a compose; inside the shell resolves once its window exists. */
export async function openCompose(options: ComposeOptions = {}, geometry?: DraftWindow | null): Promise<void> {
  if (!hasBridge()) {
    await (await composeTabHost()).open(options);
    return;
  }
  if (options.draftId != null) return openDraftWindow({ ...options, draftId: options.draftId }, geometry);
  // Every message, replies and forwards too, gets its draft here and opens in that draft's
  // window, so that opening the draft from the Drafts folder later finds this window. Files
  // handed over by this page (an exported contact or event) may be read by this page only: they
  // are attached here too.
  const { ComposeController } = await import("./controller");
  const controller = new ComposeController(await composeBackend(), options);
  await controller.init();
  const { loadError, pending } = controller.state;
  const draft = controller.draft;
  controller.dispose();
  if (loadError || draft.id === null) throw new Error(loadError ?? "The draft could not be saved.");
  await openDraftWindow({ draftId: draft.id, accountId: draft.account_id }, geometry);
  const failed = pending.filter((p) => p.error);
  if (failed.length) throw new Error(failed.map((p) => `Couldn't attach ${p.name}: ${p.error}`).join("; "));
}

// Inside the shell the flag lives in the session storage of the main view, which a reload of the
// page keeps and a new run of the program does not: compose windows outlive a reload.
const RESTORED_KEY = "morvane.compose.restored";
let restoring: Promise<number> | null = null;

/**
 * `restoreComposeWindows` once per program start: in a plain browser once per page (its tabs go
 * with the page), inside the shell once per run, so that a main page reloaded or mounted again
 * does not open the same drafts a second time. Later calls get the first call's promise, or 0.
 */
export function restoreComposeWindowsOnce(open: ComposeOpener = openCompose): Promise<number> {
  if (restoring) return restoring;
  if (hasBridge()) {
    try {
      if (sessionStorage.getItem(RESTORED_KEY) !== null) return (restoring = Promise.resolve(0));
      sessionStorage.setItem(RESTORED_KEY, "1");
    } catch {
      // No session storage: the page-wide promise still keeps it to one restore per page.
    }
  }
  return (restoring = restoreComposeWindows(open));
}

/** A new message nobody wrote anything in: no recipient, subject, attachment or body text. */
export function isUntouchedDraft(d: Draft): boolean {
  if (d.mode !== "new") return false;
  if (d.to.length || d.cc.length || d.bcc.length || d.subject.trim() || d.attachments.length) return false;
  return d.html === null ? (d.text ?? "").trim() === "" : isBlankWithoutSignature(d.html);
}

/**
 * Reopens every draft still open, the least recently saved first; resolves to their number. A
 * blank new message left open when the program ended is dropped instead of reopened, as closing
 * its compose would have done.
 */
export async function restoreComposeWindows(open: ComposeOpener = openCompose): Promise<number> {
  const backend = await composeBackend();
  const drafts = [...(await backend.drafts_open())].sort((a, b) => a.saved_at - b.saved_at);
  let reopened = 0;
  for (const d of drafts) {
    if (d.id === null) continue;
    if (isUntouchedDraft(d)) {
      await backend.draft_close(d.account_id, d.id, false);
      continue;
    }
    await open({ draftId: d.id, accountId: d.account_id }, d.ui.window);
    reopened++;
  }
  return reopened;
}
