// The main page's entry.
import { createRoot } from "react-dom/client";
import type { Backend } from "../backend/backend";
import { initBackend } from "../backend/holder";
import { loadInitialState, loadUiPrefs } from "./actions";
import { App } from "./App";
import { uiPrefs } from "./stores";
import { registerCalendarView } from "../views/calendar/register";
import { registerContactsView } from "../views/contacts/register";
import { registerMessagePrint } from "../print/register";
import { installRulesSlots } from "../rules/install";
import { emojiCopyHandler } from "../emoji/emoji";
import { undoOutsideFields } from "./undoKeys";
import { selectionState, syncSourceWithTarget } from "../mail/selection";

/** The longest the first render waits for the list's first page; after it the list shows it when it comes. */
export const FIRST_PAGE_WAIT_MS = 1000;

/**
 * The start's stages as User Timing marks, read by the start benchmarks: the views' modules
 * evaluated, the start's data and the list's first page there, the first render begun, its
 * commit done (with the layout its effects ask for, the window's first), and the frame that
 * paints it begun.
 */
export const START_MARKS = {
  viewsLoaded: "morvane:start-views-loaded",
  data: "morvane:start-data",
  render: "morvane:start-render",
  commit: "morvane:start-commit",
  frame: "morvane:start-frame",
} as const;

/** Resolves once the list's source has its first answer (rows or an error), or after `ms`. */
function firstAnswer(ms: number): Promise<void> {
  const source = selectionState.get().source;
  if (!source || source.total >= 0) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      off();
      resolve();
    };
    const timer = setTimeout(done, ms);
    const off = source.subscribe(done);
  });
}

function firstCommit(): void {
  performance.mark(START_MARKS.commit);
  requestAnimationFrame(() => performance.mark(START_MARKS.frame));
}

/**
 * Starts the main window; `backend` is an installation already begun by the page, and `state`
 * its loadInitialState, begun as soon as the backend was there.
 */
export async function startMainWindow(rootId = "root", backend?: Promise<Backend>, state?: Promise<void>): Promise<void> {
  performance.mark(START_MARKS.viewsLoaded);
  try {
    uiPrefs.set(loadUiPrefs());
    registerCalendarView();
    registerContactsView();
    registerMessagePrint();
    installRulesSlots();
    await (backend ?? initBackend());
    await (state ?? loadInitialState());
    // The list opens its target before the first render, with the first page asked for beside
    // the start's data, so that the first frame with a list has its rows.
    syncSourceWithTarget();
    await firstAnswer(FIRST_PAGE_WAIT_MS);
    performance.mark(START_MARKS.data);
    // Emoji images in a copied selection go to the clipboard as their characters.
    document.addEventListener("copy", emojiCopyHandler);
    document.addEventListener("keydown", undoOutsideFields);
    const el = document.getElementById(rootId);
    if (!el) throw new Error(`no element #${rootId}`);
    performance.mark(START_MARKS.render);
    createRoot(el).render(<App onFirstCommit={firstCommit} />);
  } catch (e) {
    const message = e !== null && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
    document.body.textContent = `Morvane failed to start: ${message}`;
  }
}
