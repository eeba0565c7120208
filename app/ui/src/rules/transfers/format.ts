// The texts of the transfers panel and the local-folder dialogs.
import type { FolderLoc } from "../../backend/types";
import type { FolderDeletePreview, TransferRecord } from "./model";
import { decimalSize } from "../describe";
import type { PickerAccount } from "../types";
import { countFormat } from "../../main/numbers";

const ROUTES: Record<string, string> = {
  "eas-move": "moved on the server",
  "local-move": "moved on this computer",
  local: "saved on this computer",
  "agent-append": "uploaded by the Morvane agent",
  "imap-append": "uploaded over IMAP",
  refused: "refused",
};

export function routeLabel(route: string): string {
  return ROUTES[route] ?? route;
}

const formats = new Map<string, Intl.NumberFormat>();

/** A number grouped by the locale (the page's own when none is named). */
export function count(n: number, locale?: string): string {
  const key = locale ?? "";
  let f = formats.get(key);
  if (!f) formats.set(key, (f = locale ? new Intl.NumberFormat(locale) : countFormat()));
  return f.format(n);
}

/** Where a transfer goes, with the e-mail addresses of the known accounts. */
export function targetLabel(target: FolderLoc, accounts: readonly Pick<PickerAccount, "account_id" | "email">[]): string {
  const email = target.account_id == null ? undefined : accounts.find((a) => a.account_id === target.account_id)?.email;
  if (target.local) {
    if (target.account_id == null) return `${target.path} · Local Folders`;
    return `${target.path} · on this computer${email ? ` (${email})` : ""}`;
  }
  const path = target.path === "INBOX" ? "Inbox" : target.path;
  return email ? `${path} · ${email}` : path;
}

export function transferTitle(t: Pick<TransferRecord, "mode" | "total">, label: string, locale?: string): string {
  const verb = t.mode === "copy" ? "Copy" : "Move";
  return `${verb} ${count(t.total, locale)} ${t.total === 1 ? "message" : "messages"} to ${label}`;
}

export function originText(origin: string): string {
  if (origin.startsWith("rule:")) return `by rule ${origin.slice(5)}`;
  if (origin.startsWith("undo:")) return `undo of #${origin.slice(5)}`;
  return "by you";
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** How long ago a time was: whole minutes or hours, rounded down; after a day, the local date. */
export function ageText(at: number, now: number, locale?: string): string {
  const age = now - at;
  if (age < MINUTE) return "just now";
  if (age < HOUR) return `${Math.floor(age / MINUTE)} min ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)} h ago`;
  return new Date(at).toLocaleDateString(locale);
}

export function transferDetails(t: Pick<TransferRecord, "id" | "origin" | "route" | "created_at">, now: number, locale?: string): string {
  return `#${t.id} · ${originText(t.origin)} · ${routeLabel(t.route)} · started ${ageText(t.created_at, now, locale)}`;
}

export function stateWord(state: string): string {
  return state ? state[0].toUpperCase() + state.slice(1) : state;
}

export function progressText(t: Pick<TransferRecord, "done" | "total" | "failed" | "bytes_done">, locale?: string): string {
  let s = `${count(t.done, locale)}/${count(t.total, locale)}`;
  if (t.failed > 0) s += ` · ${count(t.failed, locale)} failed`;
  return `${s} · ${decimalSize(t.bytes_done)}`;
}

/** How full the bar is, in percent: handled messages (done or failed) of the total. */
export function barPercent(t: Pick<TransferRecord, "done" | "failed" | "total">): number {
  if (!(t.total > 0)) return 0;
  return Math.min(100, Math.max(0, (100 * (t.done + t.failed)) / t.total));
}

export const ACTIVE_STATES: ReadonlySet<string> = new Set(["running", "queued"]);
const RETRY_STATES: ReadonlySet<string> = new Set(["partial", "failed", "cancelled"]);

export type TransferAction = "cancel" | "retry" | "undo";

/** The buttons a transfer offers, by its state alone. */
export function transferActions(t: Pick<TransferRecord, "state" | "can_undo">): TransferAction[] {
  const out: TransferAction[] = [];
  if (ACTIVE_STATES.has(t.state)) out.push("cancel");
  if (RETRY_STATES.has(t.state)) out.push("retry");
  if (t.can_undo) out.push("undo");
  return out;
}

export function inProgressText(list: readonly Pick<TransferRecord, "state">[], locale?: string): string {
  const n = list.filter((t) => ACTIVE_STATES.has(t.state)).length;
  return n === 0 ? "Nothing in progress" : `${count(n, locale)} in progress`;
}

/** A record with the fields the panel reads filled in, so one the core sent short cannot break the list. */
export function normalizeRecord(t: Partial<TransferRecord> & Pick<TransferRecord, "id">): TransferRecord {
  const num = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
  return {
    ...t,
    id: t.id,
    mode: t.mode === "copy" ? "copy" : "move",
    target: t.target ?? { account_id: null, folder_id: 0, local: false, path: "" },
    state: String(t.state ?? ""),
    total: num(t.total),
    done: num(t.done),
    failed: num(t.failed),
    bytes_done: num(t.bytes_done),
    created_at: num(t.created_at ?? t.updated_at),
    updated_at: num(t.updated_at),
    route: String(t.route ?? ""),
    last_error: t.last_error ?? null,
    can_undo: t.can_undo === true,
    origin: String(t.origin ?? "user"),
  };
}

/** A progress event's record replaces the one with its id, or goes to the top of the list. */
export function applyProgress(list: readonly TransferRecord[], t: TransferRecord): TransferRecord[] {
  const i = list.findIndex((x) => x.id === t.id);
  if (i < 0) return [t, ...list];
  const out = list.slice();
  out[i] = t;
  return out;
}

/** A local folder's name can be neither blank nor contain "/", which separates path parts. */
export function folderNameOk(name: string): boolean {
  return name.trim() !== "" && !name.includes("/");
}

export type DeleteBody =
  | { kind: "only-copy"; messages: number }
  | { kind: "elsewhere"; messages: number }
  | { kind: "subfolders-only" }
  | { kind: "empty" };

/** What the delete dialog says about a preview. */
export function deleteBody(p: FolderDeletePreview): DeleteBody {
  if (p.only_copy > 0) return { kind: "only-copy", messages: p.messages };
  if (p.messages > 0) return { kind: "elsewhere", messages: p.messages };
  if (p.subfolders > 0) return { kind: "subfolders-only" };
  return { kind: "empty" };
}

export function elsewhereText(n: number, locale?: string): string {
  return n === 1
    ? "1 message here also exists elsewhere; only this folder's copy is deleted."
    : `${count(n, locale)} messages here also exist elsewhere; only this folder's copies are deleted.`;
}

export function deleteButtonText(p: FolderDeletePreview | null, locale?: string): string {
  return p && p.only_copy > 0 ? `Delete ${count(p.messages, locale)} ${p.messages === 1 ? "message" : "messages"}` : "Delete";
}
