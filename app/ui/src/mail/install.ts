// Lends the mail commands to the pieces that show them: the list's key map, row menu and drags,
// the folder pane's drops, the move dialog slot and the reading pane's buttons.
import type { MessageSummary } from "../backend/types";
import { getBackend } from "../backend/holder";
import { registerDialog } from "../main/dialogs";
import { findFolder } from "../main/stores";
import { canDrop, dropAccount, parseDropId, type DragPayload } from "../main/tree";
import { setMarkMessageRead } from "../reader/reader";
import { readerSlots } from "../reader/slots";
import { dragLabel, installMailCommands, listHooks } from "./commands";
import { openRowMenu } from "./CommandBar";
import { composeMessage } from "./compose";
import { installDropRules, startDrag } from "./drag";
import { changeFlags, deleteSelection, moveSelection, replyRequest, setFlagged, toggleFlagSelection, toggleReadSelection, replyToSelection } from "./mailActions";
import { parseMailto } from "./mailto";
import { MoveDialog } from "./MoveDialog";

/** What a drop on the folder pane does: messages move (or copy), an account takes the target's place. */
export function dropOnPane(payload: DragPayload, dropId: string, copy: boolean): void {
  const target = parseDropId(dropId);
  if (!target) return;
  if (payload.kind === "account") {
    if (target.kind === "account") void dropAccount(payload.account_id, target.account_id);
    return;
  }
  if (target.kind !== "folder") return;
  const folder = findFolder(target.account_id, target.folder_id);
  // The list's drags carry whole summaries.
  if (folder) void moveSelection(folder, copy ? "copy" : "move", payload.rows as MessageSummary[]);
}

let installed = false;

/** Installs the commands once per page; the message window calls it too. */
export function installMailModule(): void {
  if (installed) return;
  installed = true;
  installMailCommands({
    delete: (permanent) => void deleteSelection(permanent),
    toggleFlag: toggleFlagSelection,
    markRead: (read) => toggleReadSelection(read),
    reply: replyToSelection,
  });
  listHooks.set({
    dragStart: (e, rows) =>
      startDrag(
        e,
        () => {
          const list = rows();
          return list.length ? { kind: "messages", rows: list } : null;
        },
        (p, copy) => (p.kind === "messages" ? dragLabel(p.rows as MessageSummary[], copy) : ""),
      ),
    rowMenu: openRowMenu,
  });
  installDropRules({ canDrop: (p, id) => canDrop(p, id), drop: dropOnPane });
  registerDialog("move", MoveDialog);
  const reply = (mode: "reply" | "reply_all" | "forward") => (msg: { summary: MessageSummary }) =>
    void composeMessage(replyRequest(msg.summary, mode));
  readerSlots.set({
    reply: reply("reply"),
    replyAll: reply("reply_all"),
    forward: reply("forward"),
    toggleFlag: (msg) => setFlagged([msg.summary], !msg.summary.flagged),
    composeMailto: (url) => void composeMessage(parseMailto(url)),
  });
  setMarkMessageRead((s) => changeFlags([s], true, null));
}

/** The main window's own part: links the core hands over (a second start, the command line). */
export function listenMailto(): () => void {
  return getBackend().listen("app://mailto", (p) => {
    const url = (p as { url?: unknown } | null)?.url;
    if (typeof url === "string") void composeMessage(parseMailto(url));
  });
}
