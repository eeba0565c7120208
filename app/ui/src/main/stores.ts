// The stores of the main window, with their initial values, and the lookups several views share.
import type { ComponentType } from "react";
import type { Account, AppError, Folder, Settings, Sort, TransferStatus, UnifiedView } from "../backend/types";
import { createStore } from "./store";

export type View = "mail" | "calendar" | "contacts";
export type DialogKind = null | "settings" | "about" | "move";
export interface Toast {
  text: string;
  kind: "info" | "error";
  seq: number;
}

export const uiState = createStore<{ view: View; dialog: DialogKind; toast: Toast | null }>({
  view: "mail",
  dialog: null,
  toast: null,
});

export type SettingsTab = "General" | "Mail" | "Storage" | "Accounts" | "About";
/** The tab the settings dialog opens at, taken (and cleared) by the dialog when it opens. */
export const settingsOpening = createStore<{ tab: SettingsTab | null }>({ tab: null });

export interface AccountState {
  state: string;
  message: string | null;
  /** Why the account is offline or in error, as the core classifies it. */
  reason?: string | null;
  last_sync: number | null;
  /** The damaged database file of an account that waits for a rebuild. */
  damaged_store?: string | null;
}

export const accountsState = createStore<{
  list: Account[];
  status: Record<number, AccountState>;
  folders: Record<number, Folder[]>;
}>({ list: [], status: {}, folders: {} });

/** The window's account ids as one text, for views that load again when accounts come or go. */
export const accountIds = (s: { list: Account[] }): string => s.list.map((a) => a.id).join(",");

export const settingsState = createStore<{ settings: Settings | null }>({ settings: null });

export interface UiPrefs {
  unified_views: boolean;
  ai_priority: boolean;
}
export const UI_PREFS_DEFAULTS: UiPrefs = { unified_views: true, ai_priority: false };
export const uiPrefs = createStore<UiPrefs>({ ...UI_PREFS_DEFAULTS });

export type ListTarget =
  | { kind: "folder"; account_id: number; folder_id: number }
  | { kind: "unified"; view: UnifiedView };
export const listTarget = createStore<{ target: ListTarget | null; sort: Sort }>({
  target: null,
  sort: { field: "date", dir: "desc" },
});

export interface Download {
  request_id: number;
  done: number;
  total: number;
  file_name: string;
  key: string;
}
export const downloadsState = createStore<{ items: Record<number, Download> }>({ items: {} });
export const transfersState = createStore<{ items: Record<number, TransferStatus> }>({ items: {} });

export type RulesView = "run" | "audit" | null;
export interface PanelSlots {
  openRules: ((accountId: number, view?: RulesView) => void) | null;
  openTransfers: (() => void) | null;
}
export const panelSlots = createStore<PanelSlots>({ openRules: null, openTransfers: null });

export const viewSlots = createStore<{ calendar: ComponentType | null; contacts: ComponentType | null }>({
  calendar: null,
  contacts: null,
});

/** Whether the main window's compose tabs (the browser preview's) hold a message being written. */
export const composeDockState = createStore<{ open: boolean }>({ open: false });

export interface MenuItem {
  label: string;
  onClick: () => void;
  danger?: boolean;
  separatorBefore?: boolean;
  disabled?: boolean;
}
export interface OpenMenu {
  x: number;
  y: number;
  items: MenuItem[];
}
export const menuState = createStore<{ menu: OpenMenu | null }>({ menu: null });

/** The list total and selection count the status bar shows (the message list fills them in). */
export const listCounts = createStore<{ total: number | null; selected: number }>({ total: null, selected: 0 });

// Lookups ------------------------------------------------------------------------------------

export function itemKey(accountId: number, id: number | string): string {
  return `${accountId}:${id}`;
}

export function byAccountOrder(a: Account, b: Account): number {
  return a.sort_order - b.sort_order || a.id - b.id;
}

export function orderedAccounts(list: readonly Account[]): Account[] {
  return [...list].sort(byAccountOrder);
}

export function findFolder(accountId: number, folderId: number): Folder | undefined {
  return accountsState.get().folders[accountId]?.find((f) => f.id === folderId);
}

export function serverFolderOfKind(accountId: number, kind: Folder["kind"]): Folder | undefined {
  return accountsState.get().folders[accountId]?.find((f) => f.kind === kind && !f.local);
}

export function archiveFolder(accountId: number): Folder | undefined {
  return accountsState
    .get()
    .folders[accountId]?.find((f) => f.kind === "user" && !f.local && f.parent_id == null && f.name.toLowerCase() === "archive");
}

export function currentAccountId(): number | null {
  const t = listTarget.get().target;
  return t && t.kind === "folder" && t.account_id !== 0 ? t.account_id : null;
}

const UNIFIED_TITLES: Record<UnifiedView, string> = { all_inboxes: "All Inboxes", flagged: "Flagged", unread: "Unread" };

export function targetTitle(t: ListTarget | null): string {
  if (!t) return "";
  if (t.kind === "unified") return UNIFIED_TITLES[t.view];
  return findFolder(t.account_id, t.folder_id)?.name ?? "";
}

export type { AppError };
