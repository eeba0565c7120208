// On the demo backend only, the browser tests reach the list's command table and selection
// through window.__morvaneMail (the mail command module is not part of every build).
import { getBackend } from "../backend/holder";
import { updateSettings } from "../main/actions";
import { installMailCommands } from "./commands";
import { selectionState, selectNextAfterRemoval, selectRange } from "./selection";

export function exposeForDemo(): void {
  if (getBackend().kind !== "mock") return;
  (window as unknown as { __morvaneMail: unknown }).__morvaneMail = { installMailCommands, selectionState, selectNextAfterRemoval, selectRange, updateSettings };
}
