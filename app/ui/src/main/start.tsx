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

/** Starts the main window; `backend` is an installation already begun by the page. */
export async function startMainWindow(rootId = "root", backend?: Promise<Backend>): Promise<void> {
  try {
    uiPrefs.set(loadUiPrefs());
    registerCalendarView();
    registerContactsView();
    registerMessagePrint();
    installRulesSlots();
    await (backend ?? initBackend());
    await loadInitialState();
    // Emoji images in a copied selection go to the clipboard as their characters.
    document.addEventListener("copy", emojiCopyHandler);
    document.addEventListener("keydown", undoOutsideFields);
    const el = document.getElementById(rootId);
    if (!el) throw new Error(`no element #${rootId}`);
    createRoot(el).render(<App />);
  } catch (e) {
    const message = e !== null && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
    document.body.textContent = `Morvane failed to start: ${message}`;
  }
}
