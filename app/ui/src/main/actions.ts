// The main window's shared actions: start-up loading, folder reloads, settings, theme, toasts
// and the context menu.
import { getBackend } from "../backend/holder";
import { toAppError } from "../backend/errors";
import type { Account, AppError, Folder, Settings, SyncStatus, TransferStatus } from "../backend/types";
import { askFirstPage } from "../mail/sources";
import { readJson, writeLocal } from "./storage";
import { shareTheme } from "./theme";
import {
  accountsState,
  downloadsState,
  listTarget,
  menuState,
  orderedAccounts,
  serverFolderOfKind,
  settingsOpening,
  settingsState,
  transfersState,
  uiPrefs,
  uiState,
  UI_PREFS_DEFAULTS,
  type AccountState,
  type ListTarget,
  type MenuItem,
  type SettingsTab,
  type UiPrefs,
} from "./stores";

// Toasts --------------------------------------------------------------------------------------

export const TOAST_MS = { info: 3000, error: 6000 } as const;
let toastSeq = 0;

export function showToast(text: string, kind: "info" | "error" = "info"): void {
  const seq = ++toastSeq;
  uiState.set({ toast: { text, kind, seq } });
  setTimeout(() => {
    if (uiState.get().toast?.seq === seq) uiState.set({ toast: null });
  }, TOAST_MS[kind]);
}

export function showError(e: unknown): void {
  if (e !== null && typeof e === "object" && "kind" in e && (e as AppError).kind === "cancelled") return;
  const text = e !== null && typeof e === "object" && "message" in e ? String((e as AppError).message) : String(e);
  showToast(text, "error");
}

// Theme, settings, preferences ----------------------------------------------------------------

export function applyTheme(s: Pick<Settings, "theme" | "density">): void {
  shareTheme(s.theme);
  document.documentElement.setAttribute("data-density", s.density);
}

/** Applies a change at once and sends the whole record; resolves with whether the core stored it. */
export function updateSettings(patch: Partial<Settings>): Promise<boolean> {
  const cur = settingsState.get().settings;
  if (!cur) return Promise.resolve(false);
  const next = { ...cur, ...patch };
  settingsState.set({ settings: next });
  applyTheme(next);
  return getBackend()
    .settings_set(next)
    .then(
      () => true,
      (e: unknown) => {
        showError(e);
        return false;
      },
    );
}

/** Opens the settings dialog, at the given tab or else at its first. */
export function openSettings(tab: SettingsTab | null = null): void {
  settingsOpening.set({ tab });
  uiState.set({ dialog: "settings" });
}

export const UI_PREFS_KEY = "morvane.ui.prefs";
/** The preview-only page parameter that forces the priority badges on. */
export const PRIORITY_PARAM = "priority";

export function loadUiPrefs(search = globalThis.location?.search ?? ""): UiPrefs {
  const stored = readJson(UI_PREFS_KEY);
  const prefs: UiPrefs = { ...UI_PREFS_DEFAULTS };
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    for (const k of Object.keys(prefs) as (keyof UiPrefs)[]) {
      const v = (stored as Record<string, unknown>)[k];
      if (typeof v === "boolean") prefs[k] = v;
    }
  }
  if (new URLSearchParams(search).get(PRIORITY_PARAM) === "1") prefs.ai_priority = true;
  return prefs;
}

export function setUiPrefs(patch: Partial<UiPrefs>): void {
  uiPrefs.set(patch);
  writeLocal(UI_PREFS_KEY, JSON.stringify(uiPrefs.get()));
}

// Context menu --------------------------------------------------------------------------------

export const MENU_WIDTH = 224;

/** Where a menu of `count` items opens for a pointer at (x, y), kept inside the window. */
export function menuPosition(x: number, y: number, count: number, winW: number, winH: number): { x: number; y: number } {
  return {
    x: Math.max(0, Math.min(x, winW - 230)),
    y: Math.max(0, Math.min(y, winH - 32 * count - 16)),
  };
}

export function openContextMenu(
  e: { preventDefault(): void; clientX: number; clientY: number; currentTarget?: unknown },
  items: MenuItem[],
): void {
  e.preventDefault();
  let { clientX: x, clientY: y } = e;
  // A menu opened from the keyboard has no pointer position: it opens at the element.
  if (x === 0 && y === 0 && e.currentTarget instanceof Element) {
    const r = e.currentTarget.getBoundingClientRect();
    x = r.left + 8;
    y = r.bottom;
  }
  const pos = menuPosition(x, y, items.length, window.innerWidth, window.innerHeight);
  menuState.set({ menu: { ...pos, items } });
}

export function closeContextMenu(): void {
  menuState.set({ menu: null });
}

// Loading -------------------------------------------------------------------------------------

/** Rebuilds a damaged account store from the server, then shows the account as it is now. */
export async function rebuildAccountStore(accountId: number): Promise<void> {
  const backend = getBackend();
  let copy: string;
  try {
    copy = await backend.account_rebuild(accountId);
  } catch (e) {
    showError(e);
    return;
  }
  showToast(`Rebuilding from the server. The damaged file is kept as ${copy}`);
  try {
    const status = await backend.sync_status();
    accountsState.set({ status: statusMap(status) });
  } catch (e) {
    showError(e);
  }
  await loadFolders(accountId);
}

export async function loadFolders(accountId: number): Promise<void> {
  try {
    const list: Folder[] = await getBackend().folders_list(accountId);
    accountsState.set((s) => ({ folders: { ...s.folders, [accountId]: list } }));
    if (inboxWanted?.accountId === accountId) openWantedInbox();
  } catch (e) {
    // An account whose store is damaged says so itself, under its name.
    if (accountId !== 0 && !accountsState.get().status[accountId]?.damaged_store) showError(toAppError(e));
  }
}

// The inbox of an account just added. The engine may list the account's folders only after its
// first folder sync, a few folder reloads later; the wish lapses once another list is opened.
let inboxWanted: { accountId: number; since: ListTarget | null } | null = null;

/** Opens the account's server inbox in the list now, or as soon as a folder load lists one. */
export function openInboxWhenListed(accountId: number): void {
  inboxWanted = { accountId, since: listTarget.get().target };
  openWantedInbox();
}

function openWantedInbox(): void {
  const want = inboxWanted;
  if (!want) return;
  if (listTarget.get().target !== want.since) {
    inboxWanted = null;
    return;
  }
  const inbox = serverFolderOfKind(want.accountId, "inbox");
  if (!inbox) return;
  inboxWanted = null;
  listTarget.set({ target: { kind: "folder", account_id: want.accountId, folder_id: inbox.id } });
}

export const FOLDER_RELOAD_MS = 250;
const pendingReloads = new Map<number, ReturnType<typeof setTimeout>>();

export function scheduleFolderReload(accountId: number): void {
  if (pendingReloads.has(accountId)) return;
  pendingReloads.set(
    accountId,
    setTimeout(() => {
      pendingReloads.delete(accountId);
      void loadFolders(accountId);
    }, FOLDER_RELOAD_MS),
  );
}

/** Forgets pending reloads (tests). */
export function resetFolderReloads(): void {
  for (const t of pendingReloads.values()) clearTimeout(t);
  pendingReloads.clear();
}

function statusMap(s: SyncStatus): Record<number, AccountState> {
  const out: Record<number, AccountState> = {};
  for (const a of s.accounts) {
    out[a.account_id] = {
      state: a.state,
      message: a.message,
      reason: a.reason ?? null,
      last_sync: a.last_sync,
      damaged_store: a.damaged_store ?? null,
    };
  }
  return out;
}

interface AccountEvent {
  account_id: number;
  state?: string;
  message?: string | null;
  reason?: string | null;
}

export const TRANSFER_LINGER_MS = 4000;

/** Loads the shared state a window starts from. `list`: the window shows the message list (the
 *  main window), whose target is chosen and first page asked for now; a message window has no
 *  list, and its command set has no list pages. */
export async function loadInitialState({ list = true }: { list?: boolean } = {}): Promise<void> {
  const backend = getBackend();
  const [accounts, settings, status] = await Promise.all([
    backend.account_list(),
    backend.settings_get(),
    backend.sync_status(),
  ]);
  applyTheme(settings);
  settingsState.set({ settings });
  accountsState.set({ list: accounts, status: statusMap(status) });
  await Promise.all([...accounts.map((a: Account) => a.id), 0].map((id) => loadFolders(id)));

  if (list && !listTarget.get().target) {
    const first = orderedAccounts(accounts)[0];
    const inbox = first && serverFolderOfKind(first.id, "inbox");
    if (inbox) listTarget.set({ target: { kind: "folder", account_id: first.id, folder_id: inbox.id } });
  }
  // The list's first page is asked for now, beside the start's data: the first render shows it.
  const { target, sort } = listTarget.get();
  if (list && target) askFirstPage(backend, target, sort);

  backend.listen("account://state", (p) => {
    const ev = p as AccountEvent;
    accountsState.set((s) => {
      const prev = s.status[ev.account_id];
      const state = ev.state ?? "idle";
      const next: AccountState = {
        state,
        message: ev.message ?? null,
        reason: ev.reason ?? null,
        last_sync: state === "idle" ? Date.now() : (prev?.last_sync ?? null),
      };
      return { status: { ...s.status, [ev.account_id]: next } };
    });
  });
  for (const name of ["folder://changed", "folders://changed", "mail://new"]) {
    backend.listen(name, (p) => {
      const id = (p as AccountEvent)?.account_id;
      if (typeof id === "number") scheduleFolderReload(id);
    });
  }
  backend.listen("fetch://progress", (p) => {
    const ev = p as { request_id: number; done: number; total: number };
    const cur = downloadsState.get().items[ev.request_id];
    if (!cur) return;
    downloadsState.set((s) => ({ items: { ...s.items, [ev.request_id]: { ...cur, done: ev.done, total: ev.total } } }));
  });
  backend.listen("transfer://status", (p) => {
    const st = p as TransferStatus;
    transfersState.set((s) => ({ items: { ...s.items, [st.transfer_id]: st } }));
    if (st.state === "done" || st.state === "cancelled") {
      setTimeout(() => {
        transfersState.set((s) => {
          if (s.items[st.transfer_id] !== st) return {};
          const items = { ...s.items };
          delete items[st.transfer_id];
          return { items };
        });
      }, TRANSFER_LINGER_MS);
    } else if (st.state === "failed") {
      showToast(`Transfer failed: ${st.error || "unknown error"}`, "error");
    }
  });
  backend.listen("app://error", (p) => showError(p));
}
