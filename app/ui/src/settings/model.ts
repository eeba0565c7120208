// The settings dialog's rules that need no view: the cache budget list, the add-account form's
// check and request, the reorder step, and the lines an account row shows.
import type { Account } from "../backend/types";
import { formatSize } from "../reader/format";

const GIB = 1_073_741_824;
export const BUDGET_CHOICES: readonly number[] = [0.5, 1, 2, 5, 10, 20, 50].map((n) => n * GIB);
export const KEEP_EVERYTHING = "Keep everything (offline)";

export interface BudgetOption {
  /** The select's value: the byte count as text, or "none" for no budget. */
  value: string;
  label: string;
  bytes: number | null;
}

export function budgetValue(bytes: number | null): string {
  return bytes == null ? "none" : String(bytes);
}

/** The choices, plus the current budget as an extra entry when it is none of them. */
export function budgetOptions(current: number | null): BudgetOption[] {
  const list: BudgetOption[] = BUDGET_CHOICES.map((b) => ({ value: budgetValue(b), label: formatSize(b), bytes: b }));
  if (current != null && !BUDGET_CHOICES.includes(current)) {
    const at = list.findIndex((o) => (o.bytes ?? 0) > current);
    list.splice(at < 0 ? list.length : at, 0, { value: budgetValue(current), label: formatSize(current), bytes: current });
  }
  list.push({ value: "none", label: KEEP_EVERYTHING, bytes: null });
  return list;
}

/** The usage bar's fill in percent and its text; a missing budget fills the bar. */
export function cacheUsage(used: number, budget: number | null): { percent: number; text: string } {
  if (budget == null || budget <= 0) return { percent: 100, text: `${formatSize(used)} used` };
  return { percent: Math.min(100, (used / budget) * 100), text: `${formatSize(used)} used of ${formatSize(budget)}` };
}

export interface AccountForm {
  email: string;
  password: string;
  server_url: string;
  username: string;
}

export const EMPTY_FORM: AccountForm = { email: "", password: "", server_url: "", username: "" };

export type FormField = "email" | "password";

export const FIELD_ERRORS: Record<FormField, string> = {
  email: "Enter the email address of the account to add.",
  password: "Enter the password for this account.",
};

/** The field to mark, or null when the form can be sent. */
export function formError(f: AccountForm): FormField | null {
  if (f.email.trim() === "") return "email";
  if (f.password === "") return "password";
  return null;
}

/** The account_add request: address and password as typed, the optional fields null when blank. */
export function accountAddRequest(f: AccountForm) {
  const opt = (s: string) => (s.trim() === "" ? null : s);
  return { email: f.email, password: f.password, server_url: opt(f.server_url), username: opt(f.username) };
}

/** The account order after moving `id` one place up (-1) or down (+1); null at either end. */
export function movedOrder(ordered: readonly Account[], id: number, dir: -1 | 1): number[] | null {
  const ids = ordered.map((a) => a.id);
  const i = ids.indexOf(id);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return ids;
}

export function accountDetail(a: Account): string {
  return `${a.email} · ${a.server_url} · EAS ${a.protocol_version}`;
}

/** An account that cannot sync until the user acts: what is wrong and what to do, short (the status bar) and whole. */
export interface AccountNotice {
  reason: string;
  text: string;
}

const READD = "Remove the account in Settings and add it again";

/**
 * What the account's state asks of the user, for the states whose cure is theirs: a password
 * the keyring does not have or the server refuses, a keyring that is locked or cannot be read.
 * Null for any other state.
 */
export function accountNotice(st: { state: string; message: string | null } | undefined): AccountNotice | null {
  const m = st?.message;
  if (!st || !m || st.state === "idle" || st.state === "pushing" || st.state === "syncing") return null;
  if (m === "no password in the keychain for this account")
    return { reason: "password missing, add the account again", text: `The password of this account is not in the keyring. ${READD}.` };
  if (m === "the server rejected the user name or password" || m === "IMAP login failed")
    return { reason: "password refused, add the account again", text: `The server refused the password. ${READD} with the current password.` };
  if (m === "waiting for the keychain")
    return { reason: "waiting for the keyring to be unlocked", text: "Waiting for the keyring. Unlock it when it asks; the account starts then." };
  if (m.startsWith("keychain: "))
    return {
      reason: "keyring not available, see Settings",
      text: `The keyring could not be read (${m.slice("keychain: ".length)}). Make sure it runs and is unlocked, then restart Morvane.`,
    };
  return null;
}

/** The state line under an account, none while it is idle or pushing. */
export function accountStateLine(st: { state: string; message: string | null } | undefined): string | null {
  if (!st || st.state === "idle" || st.state === "pushing") return null;
  const notice = accountNotice(st);
  if (notice) return notice.text;
  return st.message ? `${st.state}: ${st.message}` : st.state;
}

/**
 * The status bar's reason for an account in error: its message up to the first " (", so that
 * a long detail (a certificate's fingerprint, a list of tried addresses) stays in the item's
 * tooltip while the reason itself is seen.
 */
export function statusReason(message: string | null | undefined): string {
  if (!message) return "error";
  const cut = message.indexOf(" (");
  const head = (cut > 0 ? message.slice(0, cut) : message).trim();
  return head.length > 90 ? `${head.slice(0, 89)}…` : head;
}

/** Why an account is offline or in error, in plain words, by the reason the core gives. */
const PROBLEM_TEXT: Record<string, string> = {
  unreachable: "the server is not answering",
  password: "the server refused the password",
  certificate: "the server's certificate is not trusted",
  unreadable: "the server's answer could not be read",
  refused: "the server refused this device",
  damaged: "the local data is damaged",
  server: "the server reported an error",
};

/**
 * The status bar's words for an account that is syncing, offline or in error: the state, and
 * for a failure why, in plain words. The technical message is left to the item's tooltip; a
 * failure of no known reason shows its message's head.
 */
export function accountStatusText(st: { state: string; message: string | null; reason?: string | null }): string {
  if (st.state === "syncing") return "syncing";
  // The core's certificate texts are already plain and say which fault it is (expired, another
  // host's), so their head is kept.
  if (st.reason === "certificate" && st.message?.startsWith("the server's certificate")) return statusReason(st.message);
  const why = st.reason ? PROBLEM_TEXT[st.reason] : undefined;
  if (st.state === "offline") return why ? `offline, ${why}` : "offline";
  return why ?? statusReason(st.message);
}

export function removeQuestion(email: string): string {
  return `Remove ${email} from Morvane? Its local cache is deleted; mail on the server is not touched.`;
}
