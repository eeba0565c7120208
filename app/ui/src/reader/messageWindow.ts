// A message in a window of its own: one window per message, found again by its label.
import { toAppError } from "../backend/errors";
import type { MessageSummary } from "../backend/types";
import { showError } from "../main/actions";
import { bringForward, createWindow, errorText, hasBridge, windowLabels } from "../platform";

export const MESSAGE_WINDOW = { width: 900, height: 760, minWidth: 520, minHeight: 400 } as const;

export function messageWindowLabel(accountId: number, id: number): string {
  return `message-${accountId}-${id}`;
}

export function messageHash(accountId: number, id: number): string {
  return `#account=${accountId}&id=${id}`;
}

/** The account and message of a message window's address fragment, or null. */
export function parseMessageHash(hash: string): { account: number; id: number } | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const account = params.get("account");
  const id = params.get("id");
  if (account == null || id == null || !/^\d+$/.test(account) || !/^\d+$/.test(id)) return null;
  const a = Number(account);
  const i = Number(id);
  if (!Number.isSafeInteger(a) || !Number.isSafeInteger(i)) return null;
  return { account: a, id: i };
}

const pending = new Map<string, Promise<void>>();

async function open(s: MessageSummary, label: string): Promise<void> {
  const hash = messageHash(s.account_id, s.id);
  if (!hasBridge()) {
    const w = window.open(
      `message.html${window.location.search}${hash}`,
      label,
      `popup,width=${MESSAGE_WINDOW.width},height=${MESSAGE_WINDOW.height}`,
    );
    w?.focus();
    return;
  }
  if ((await windowLabels()).includes(label)) {
    await bringForward(label);
    return;
  }
  await createWindow(label, {
    url: `message.html${hash}`,
    title: s.subject.trim() || "(no subject)",
    width: MESSAGE_WINDOW.width,
    height: MESSAGE_WINDOW.height,
    minWidth: MESSAGE_WINDOW.minWidth,
    minHeight: MESSAGE_WINDOW.minHeight,
    center: true,
    dragDropEnabled: true,
  });
}

/** Opens (or brings forward) the message's own window; a failure is shown as a toast. */
export function openMessageWindow(s: MessageSummary): Promise<void> {
  // A saved draft's row (the Drafts folder lists it by its negative id) opens in compose.
  if (s.id < 0) return import("../mail/compose").then((m) => m.openDraft(s.account_id, -s.id));
  const label = messageWindowLabel(s.account_id, s.id);
  const cur = pending.get(label);
  if (cur) return cur;
  const p = open(s, label)
    .catch((e: unknown) => {
      showError(e instanceof Error ? { kind: "io", message: errorText(e) } : toAppError(e));
    })
    .finally(() => pending.delete(label));
  pending.set(label, p);
  return p;
}
