// What the user can do to the selected messages: delete, archive, move or copy, junk, flags,
// replies, printing and the rules. Every command is fire-and-forget: it sends its requests and
// reports failures; the list catches up through the core's folder events.
import { toAppError } from "../backend/errors";
import { getBackend } from "../backend/holder";
import type { AppError, Folder, MessageSummary } from "../backend/types";
import { showError, showToast, updateSettings } from "../main/actions";
import { openRulesDialog, rulesPanels } from "../main/rulesHost";
import {
  accountsState,
  archiveFolder,
  currentAccountId,
  findFolder,
  orderedAccounts,
  panelSlots,
  settingsState,
  uiState,
} from "../main/stores";
import { ask } from "../platform";
import { readerState } from "../reader/reader";
import { readerSlots } from "../reader/slots";
import { composeMessage, type ComposeRequest } from "./compose";
import { patchRows, selectionState, selectNextAfterRemoval } from "./selection";
import { summaryKey } from "./sources";
import { formatCount } from "../main/numbers";

/** A row as the commands need it: where it lies and which message it is. */
export type RowRef = Pick<MessageSummary, "account_id" | "folder_id" | "id">;


/** Whether two summaries are of one message (a summary's own `key` is the core's, not the item key). */
export function sameMessage(a: RowRef, b: RowRef): boolean {
  return a.account_id === b.account_id && a.id === b.id;
}

export function countText(n: number): string {
  return n === 1 ? "1 message" : `${formatCount(n)} messages`;
}

export function selectedRows(): MessageSummary[] {
  return [...selectionState.get().selRows.values()];
}

/** The rows' ids by account, in first-seen order. */
export function idsByAccount(rows: readonly RowRef[]): Map<number, number[]> {
  const out = new Map<number, number[]>();
  for (const r of rows) {
    let ids = out.get(r.account_id);
    if (!ids) out.set(r.account_id, (ids = []));
    ids.push(r.id);
  }
  return out;
}

type FolderOf = (accountId: number, folderId: number) => Folder | undefined;

function isLocalFolder(accountId: number, folderId: number, folderOf: FolderOf): boolean {
  return accountId === 0 || folderOf(accountId, folderId)?.local === true;
}

/** Whether a delete is permanent: when asked, or when every row lies in a trash folder or in Local Folders. */
export function isPermanentDelete(rows: readonly RowRef[], asked: boolean, folderOf: FolderOf = findFolder): boolean {
  if (asked) return true;
  return rows.length > 0 && rows.every((r) => r.account_id === 0 || folderOf(r.account_id, r.folder_id)?.kind === "trash");
}

export type MoveMode = "move" | "copy";
export type MoveRoute = "none" | "direct" | "transfer";

/**
 * How rows reach a folder: a direct move stays within one account's server folders; copies,
 * other accounts and local folders go through a transfer.
 */
export function moveRoute(rows: readonly RowRef[], target: Folder, mode: MoveMode, folderOf: FolderOf = findFolder): MoveRoute {
  if (rows.length === 0) return "none";
  if (mode === "move" && rows.every((r) => r.account_id === target.account_id && r.folder_id === target.id)) return "none";
  const targetLocal = target.account_id === 0 || target.local === true;
  if (
    mode === "move" &&
    !targetLocal &&
    rows.every((r) => r.account_id === target.account_id) &&
    !rows.some((r) => isLocalFolder(r.account_id, r.folder_id, folderOf))
  )
    return "direct";
  return "transfer";
}

/** Sends one request per account, all at once; rejects with the first failure. */
async function perAccount(rows: readonly RowRef[], send: (accountId: number, ids: number[]) => Promise<unknown>): Promise<void> {
  const results = await Promise.allSettled([...idsByAccount(rows)].map(([a, ids]) => send(a, ids)));
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) throw failed.reason;
}

// Flags -------------------------------------------------------------------------------------

/**
 * Shows the new flags at once (list, selection, reading pane), then sends one
 * `messages_set_flags` per account. A refusal keeps the values shown; the next reload of the
 * list shows what the core stored.
 */
export function changeFlags(rows: readonly MessageSummary[], read: boolean | null, flagged: boolean | null): Promise<void> {
  if (rows.length === 0) return Promise.resolve();
  const keys = new Set(rows.map(summaryKey));
  patchRows(keys, (r) => ({ ...r, ...(read != null ? { read } : {}), ...(flagged != null ? { flagged } : {}) }));
  return perAccount(rows, (account_id, ids) => getBackend().messages_set_flags({ account_id, ids, read, flagged }));
}

export function setRead(rows: readonly MessageSummary[], read: boolean): void {
  changeFlags(rows, read, null).catch(showError);
}

export function setFlagged(rows: readonly MessageSummary[], flagged: boolean): void {
  changeFlags(rows, null, flagged).catch(showError);
}

export function toggleFlagSelection(): void {
  const rows = selectedRows();
  if (!rows.length) return;
  setFlagged(rows, !rows.every((r) => r.flagged));
  focusMessageList();
}

/**
 * After a mail command the keyboard focus goes to the message list, whose current row is its
 * active descendant: the control that ran the command may be gone (a menu, a dialog, a compose
 * tab), and the list is where the next key is meant for. Nothing where there is no list (a
 * message window).
 */
export function focusMessageList(): void {
  messageListElement()?.focus({ preventScroll: true });
}

export function messageListElement(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".mv-list-pane [role=listbox]");
}

export function toggleReadSelection(value?: boolean): void {
  const rows = selectedRows();
  if (rows.length) setRead(rows, value ?? !rows.every((r) => r.read));
}

// Delete, move, junk --------------------------------------------------------------------------

export function confirmPermanentDelete(count: number): Promise<boolean> {
  const what = count === 1 ? "this message" : countText(count);
  return ask("Delete permanently", `Permanently delete ${what}? This can't be undone.`, "Delete", "Cancel");
}

export async function deleteSelection(permanent = false): Promise<void> {
  const rows = selectedRows();
  if (rows.length === 0) return;
  const perm = isPermanentDelete(rows, permanent);
  if (perm && !(await confirmPermanentDelete(rows.length))) return;
  // The requests are on their way before the selection moves on (a message window closes then).
  const sent = perAccount(rows, (account_id, ids) => getBackend().messages_delete({ account_id, ids, permanent: perm }));
  selectNextAfterRemoval();
  focusMessageList();
  await sent.catch(showError);
}

export const REFUSED_DEFAULT = "That folder cannot receive messages from here.";

function moveFailed(e: unknown): void {
  const err: AppError = toAppError(e);
  if (err.kind !== "policy") {
    showError(err);
    return;
  }
  const message = err.message || REFUSED_DEFAULT;
  if (rulesPanels.get().Panel) openRulesDialog({ kind: "refused", message });
  else showToast(message, "error");
}

/** Past this many rows a direct move says it has started. */
export const LONG_MOVE = 100;

/** Moves or copies rows (the selection by default) to a folder. */
export async function moveSelection(target: Folder, mode: MoveMode, rows: readonly MessageSummary[] = selectedRows()): Promise<void> {
  const route = moveRoute(rows, target, mode);
  if (route === "none") return;
  focusMessageList();
  const what = countText(rows.length);
  if (route === "direct") {
    const sent = getBackend().messages_move({ account_id: target.account_id, ids: rows.map((r) => r.id), target_folder_id: target.id });
    selectNextAfterRemoval();
    // The server takes its time over a long list: the user hears of it while it runs, and of
    // each batch the core reports done, as progress of the target folder.
    let off: (() => void) | undefined;
    if (rows.length > LONG_MOVE) {
      showToast(`Moving ${what} to ${target.name}…`);
      off = getBackend().listen("sync://progress", (p) => {
        const { account_id, folder_id, done, total } = p as { account_id: number; folder_id: number | null; done: number; total: number };
        if (account_id !== target.account_id || folder_id !== target.id || total > rows.length || done >= total) return;
        showToast(`Moved ${formatCount(done)} of ${countText(total)} to ${target.name}…`);
      });
    }
    try {
      await sent;
    } catch (e) {
      moveFailed(e);
      return;
    } finally {
      off?.();
    }
    showToast(`Moved ${what} to ${target.name}`);
    return;
  }
  const moved = selectionState.get().selected;
  try {
    await getBackend().transfer({
      items: rows.map((r) => ({ account_id: r.account_id, folder_id: r.folder_id, id: r.id })),
      target_account_id: target.account_id,
      target_folder_id: target.id,
      mode,
    });
  } catch (e) {
    moveFailed(e);
    return;
  }
  // Rows chosen while the transfer was being set up are the user's next work: they stay selected.
  if (mode === "move" && selectionState.get().selected === moved) selectNextAfterRemoval();
  showToast(`${mode === "copy" ? "Copying" : "Moving"} ${what} to ${target.name}…`);
}

export function openMoveDialog(): void {
  if (selectedRows().length) uiState.set({ dialog: "move" });
}

/** The archive folder of the rows' one account, or null (rows of several accounts, none there). */
export function archiveTarget(rows: readonly RowRef[], lookup: (accountId: number) => Folder | undefined = archiveFolder): Folder | null {
  if (rows.length === 0) return null;
  const account = rows[0].account_id;
  if (!rows.every((r) => r.account_id === account)) return null;
  return lookup(account) ?? null;
}

export function archiveSelection(): void {
  const rows = selectedRows();
  if (rows.length === 0) return;
  const target = archiveTarget(rows);
  if (target) void moveSelection(target, "move", rows);
  else uiState.set({ dialog: "move" });
}

export async function junkSelection(junk: boolean): Promise<void> {
  const rows = selectedRows();
  if (rows.length === 0) return;
  const sent = perAccount(rows, (account_id, ids) => getBackend().messages_junk({ account_id, ids, junk }));
  selectNextAfterRemoval();
  focusMessageList();
  try {
    await sent;
  } catch (e) {
    showError(e);
    return;
  }
  showToast(`Moved ${countText(rows.length)} to ${junk ? "Junk Email" : "Inbox"}`);
}

/** Whether the first selected row lies in a junk folder (the bar then offers "Not junk"). */
export function firstInJunk(rows: readonly RowRef[]): boolean {
  const r = rows[0];
  return !!r && findFolder(r.account_id, r.folder_id)?.kind === "junk";
}

// Replies, new mail, printing, rules --------------------------------------------------------------

export type ReplyMode = "reply" | "reply_all" | "forward";

export function replyRequest(row: MessageSummary, mode: ReplyMode): ComposeRequest {
  const req: ComposeRequest = { mode, sourceMessageId: row.id, accountId: row.account_id };
  const { msg } = readerState.get();
  if (mode === "forward" && msg && sameMessage(msg.summary, row)) {
    // Inline pictures with a content id belong to the body, which the reply carries itself.
    const list = msg.attachments.filter((a) => !(a.inline && a.content_id));
    if (list.length) req.attachments = list.map((a) => ({ message_id: row.id, attachment_id: a.id }));
  }
  return req;
}

export function replyToSelection(mode: ReplyMode): void {
  const rows = selectedRows();
  if (rows.length !== 1) return;
  void composeMessage(replyRequest(rows[0], mode));
}

export function newMessage(): void {
  const accountId = currentAccountId() ?? orderedAccounts(accountsState.get().list)[0]?.id;
  void composeMessage(accountId == null ? { mode: "new" } : { mode: "new", accountId });
}

/** The message the print command prints: the reading pane's, when it is the one selected row's. */
export function printable(): boolean {
  const rows = selectedRows();
  const { msg } = readerState.get();
  return rows.length === 1 && !!msg && sameMessage(msg.summary, rows[0]) && !!readerSlots.get().print;
}

export function printSelection(): void {
  if (!printable()) return;
  const { msg } = readerState.get();
  const account = accountsState.get().list.find((a) => a.id === msg!.summary.account_id);
  readerSlots.get().print!(msg!, account);
}

export const RULES_MISSING = "Rules are provided by the rules module, which is not in this build yet.";

export function openRulesForSelection(): void {
  const open = panelSlots.get().openRules;
  if (!open) {
    showToast(RULES_MISSING);
    return;
  }
  const account = selectedRows()[0]?.account_id ?? currentAccountId() ?? orderedAccounts(accountsState.get().list)[0]?.id;
  if (account != null) open(account);
}

export type ReadingPane = "right" | "bottom" | "off";
const NEXT_PANE: Record<ReadingPane, ReadingPane> = { right: "bottom", bottom: "off", off: "right" };

export function cycleReadingPane(): void {
  const cur = (settingsState.get().settings?.reading_pane ?? "right") as ReadingPane;
  void updateSettings({ reading_pane: NEXT_PANE[cur] ?? "right" });
}
