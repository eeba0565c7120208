// The list's key map and the mail commands it calls. The commands act on the selection; until
// the mail command module installs its own, each is a no-op, so the key map stays complete.
import type { MessageSummary } from "../backend/types";
import { createStore } from "../main/store";
import { openMessageWindow } from "../reader/messageWindow";
import { moveFocus, selectAll, selectionState } from "./selection";

export interface MailCommands {
  delete(permanent: boolean): void;
  openInWindow(row?: MessageSummary): void;
  toggleFlag(): void;
  markRead(read: boolean): void;
  reply(mode: "reply" | "reply_all" | "forward"): void;
}

const noop = () => undefined;
/** Opening a message window is the reading pane's; the other commands wait for the mail commands. */
export const NO_COMMANDS: MailCommands = {
  delete: noop,
  openInWindow: (row) => void (row && openMessageWindow(row)),
  toggleFlag: noop,
  markRead: noop,
  reply: noop,
};
export const mailCommands = createStore<{ commands: MailCommands }>({ commands: NO_COMMANDS });

export function installMailCommands(patch: Partial<MailCommands>): void {
  mailCommands.set((s) => ({ commands: { ...s.commands, ...patch } }));
}

/** How the list starts drags and opens its row menu; the mail command module fills both. */
export interface ListHooks {
  /** Called on a left press on a row; `rows` gives the rows a drag would carry. */
  dragStart: ((e: MouseEvent, rows: () => MessageSummary[]) => void) | null;
  rowMenu: ((e: MouseEvent, rows: MessageSummary[]) => void) | null;
}
export const listHooks = createStore<ListHooks>({ dragStart: null, rowMenu: null });

/** The drag ghost's text for the rows carried. */
export function dragLabel(rows: readonly MessageSummary[], copy: boolean): string {
  const verb = copy ? "Copy " : "Move ";
  if (rows.length === 1) return verb + (rows[0].subject || "1 message");
  return `${verb}${rows.length} messages`;
}

export interface ListKey {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

/** The single selected row, for Enter. */
function singleSelected(): MessageSummary | undefined {
  const { selRows } = selectionState.get();
  return selRows.size === 1 ? selRows.values().next().value : undefined;
}

/**
 * Runs the list's action for a key; answers false when the key is not the list's.
 * `pageRows` is how many rows the view shows.
 */
export function handleListKey(e: ListKey, pageRows: number): boolean {
  const mod = e.ctrlKey || e.metaKey;
  const cmd = mailCommands.get().commands;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.altKey) return false;
  const page = Math.max(1, pageRows - 1);
  if (!mod) {
    switch (key) {
      case "ArrowDown":
        moveFocus(1, e.shiftKey);
        return true;
      case "ArrowUp":
        moveFocus(-1, e.shiftKey);
        return true;
      case "PageDown":
        moveFocus(page, e.shiftKey);
        return true;
      case "PageUp":
        moveFocus(-page, e.shiftKey);
        return true;
      case "Home":
        moveFocus(-Number.MAX_SAFE_INTEGER, e.shiftKey);
        return true;
      case "End":
        moveFocus(Number.MAX_SAFE_INTEGER, e.shiftKey);
        return true;
      case "Delete":
        cmd.delete(e.shiftKey);
        return true;
      case "Enter": {
        const row = singleSelected();
        if (row) cmd.openInWindow(row);
        return true;
      }
      case "Insert":
        cmd.toggleFlag();
        return true;
    }
    return false;
  }
  switch (key) {
    case "a":
      if (e.shiftKey) return false;
      void selectAll();
      return true;
    case "q":
      cmd.markRead(true);
      return true;
    case "u":
      cmd.markRead(false);
      return true;
    case "r":
      cmd.reply(e.shiftKey ? "reply_all" : "reply");
      return true;
    case "f":
      if (e.shiftKey) return false;
      cmd.reply("forward");
      return true;
  }
  return false;
}
