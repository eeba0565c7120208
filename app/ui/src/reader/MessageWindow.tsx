// A received message in a window of its own: the shared reader, selection and commands bound to
// exactly this message, a small command bar, the window's keys, and the rules for reloading and
// closing it.
import { useEffect } from "react";
import { Flag, FolderInput, Mail, MailOpen, Printer, Trash2 } from "lucide-react";
import { getBackend } from "../backend/holder";
import type { MessageContent, MessageSummary } from "../backend/types";
import { BarButton, Divider } from "../mail/CommandBar";
import {
  deleteSelection,
  openMoveDialog,
  printSelection,
  replyToSelection,
  toggleFlagSelection,
  toggleReadSelection,
} from "../mail/mailActions";
import { selectionState } from "../mail/selection";
import { ContextMenu, PaneErrorBoundary, ToastView } from "../main/components";
import { Dialogs } from "../main/dialogs";
import { useStore } from "../main/store";
import { itemKey, uiState } from "../main/stores";
import { closeOwnWindow, setOwnTitle } from "../platform";
import { openInReader, readerState } from "./reader";
import { ReaderView } from "./ReaderView";
import { readerSlots } from "./slots";

export const RELOAD_DELAY_MS = 250;

export interface WindowHost {
  close(): void;
  setTitle(subject: string): void;
}

export function titleText(subject: string): string {
  return subject.trim() || "(no subject)";
}

/** Drives this page's own window (or, in a plain browser, the browser window). */
export function createWindowHost(): WindowHost {
  let last: string | null = null;
  return {
    close: () => void closeOwnWindow().catch(() => undefined),
    setTitle(subject) {
      const t = titleText(subject);
      if (t === last) return;
      last = t;
      document.title = t;
      void setOwnTitle(t).catch(() => undefined);
    },
  };
}

export interface MessageRef {
  account: number;
  id: number;
}

/** Until the message has loaded, the reader needs only where it is and its key. */
function placeholderSummary(ref: MessageRef): MessageSummary {
  return { account_id: ref.account, id: ref.id, key: itemKey(ref.account, ref.id) } as MessageSummary;
}

/**
 * Binds the reader and the selection to the window's message; answers the release function.
 * The window closes when the reader is emptied (its message was deleted or moved away).
 */
export function bindMessageWindow(ref: MessageRef, host: WindowHost): () => void {
  const key = itemKey(ref.account, ref.id);
  let seen: MessageContent | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let closed = false;

  openInReader(placeholderSummary(ref), { immediate: true });

  // The reader keys a message by its summary's own key, which is known once it has loaded.
  let readerKey = key;
  const isThis = (m: MessageContent | null): m is MessageContent => !!m && m.summary.account_id === ref.account && m.summary.id === ref.id;
  const unsubscribe = readerState.subscribe(() => {
    const s = readerState.get();
    if (!s.key) {
      if (closed) return;
      closed = true;
      // After the requests of the command that emptied the reader have been sent.
      setTimeout(() => host.close(), 0);
      return;
    }
    if (s.key !== readerKey || !isThis(s.msg) || s.msg === seen) return;
    seen = s.msg;
    if (s.msg.summary.key !== s.key) {
      readerKey = s.msg.summary.key;
      readerState.set({ key: readerKey });
    }
    selectionState.set({ selected: new Set([key]), selRows: new Map([[key, s.msg.summary]]) });
    host.setTitle(s.msg.summary.subject);
  });

  const off = getBackend().listen("folder://changed", (p) => {
    const ev = p as { account_id?: unknown; folder_id?: unknown } | null;
    if (ev?.account_id !== ref.account) return;
    const folder = seen?.summary.folder_id ?? selectionState.get().selRows.get(key)?.folder_id;
    if (folder != null && ev.folder_id !== folder) return;
    if (timer != null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      if (readerState.get().key !== readerKey) return;
      openInReader(seen?.summary ?? placeholderSummary(ref), { immediate: true, markRead: false });
    }, RELOAD_DELAY_MS);
  });

  return () => {
    closed = true;
    if (timer != null) clearTimeout(timer);
    unsubscribe();
    off();
  };
}

function fromEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])");
}

/** The window's keys; answers whether the key was one of them. */
export function handleWindowKey(
  e: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; altKey: boolean; target: EventTarget | null },
  host: WindowHost,
): boolean {
  if (uiState.get().dialog || fromEditable(e.target) || e.altKey) return false;
  const mod = e.ctrlKey || e.metaKey;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (!mod) {
    if (e.key === "Escape") host.close();
    else if (e.key === "Delete") void deleteSelection(e.shiftKey);
    else if (e.key === "Insert") toggleFlagSelection();
    else return false;
    return true;
  }
  switch (k) {
    case "q":
      toggleReadSelection(true);
      return true;
    case "u":
      toggleReadSelection(false);
      return true;
    case "r":
      replyToSelection(e.shiftKey ? "reply_all" : "reply");
      return true;
    case "f":
      replyToSelection("forward");
      return true;
    case "p":
      printSelection();
      return true;
  }
  return false;
}

function MessageBar({ msgRef }: { msgRef: MessageRef }) {
  const summary = useStore(readerState, (s) =>
    s.key && s.msg && s.msg.summary.key === s.key && s.msg.summary.account_id === msgRef.account && s.msg.summary.id === msgRef.id ? s.msg.summary : null,
  );
  const canPrint = useStore(readerSlots, (s) => s.print !== null);
  const off = summary === null;
  const read = summary?.read ?? false;
  const flagged = summary?.flagged ?? false;
  return (
    <div className="mv-command-bar" role="toolbar" aria-label="Message commands">
      <BarButton label="Delete" Icon={Trash2} disabled={off} onClick={() => void deleteSelection(false)} />
      <BarButton label="Move to" Icon={FolderInput} caret disabled={off} onClick={openMoveDialog} />
      <Divider />
      <BarButton label={read ? "Mark unread" : "Mark read"} Icon={read ? Mail : MailOpen} disabled={off} onClick={() => toggleReadSelection()} />
      <BarButton label={flagged ? "Unflag" : "Flag"} Icon={Flag} disabled={off} active={flagged} className={flagged ? "mv-cmd-flagged" : undefined} onClick={toggleFlagSelection} />
      <Divider />
      <BarButton label="Print" Icon={Printer} disabled={off || !canPrint} onClick={printSelection} />
    </div>
  );
}

export function MessageWindow({ msgRef, host }: { msgRef: MessageRef; host: WindowHost }) {
  const key = itemKey(msgRef.account, msgRef.id);
  useEffect(() => bindMessageWindow(msgRef, host), [msgRef, host]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (handleWindowKey(e, host)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [host]);
  return (
    <div className="mv-message-window">
      <MessageBar msgRef={msgRef} />
      <PaneErrorBoundary label="message" resetKey={key}>
        <section className="mv-reading-pane mv-window-reader" aria-label="Reading pane">
          <ReaderView inWindow />
        </section>
      </PaneErrorBoundary>
      <Dialogs />
      <ContextMenu />
      <ToastView />
    </div>
  );
}
